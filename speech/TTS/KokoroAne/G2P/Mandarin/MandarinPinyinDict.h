#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "speech/Shared/Error.h"

namespace tessaro {

// The pinyin readings of single characters and of phrases, read from "pinyin_single.bin" and
// "pinyin_phrases.bin". An immutable value; safe to read from any thread.
//
// Both files are bare streams of records, little-endian, texts in UTF-8 without terminator:
//   singles: u32 code point, u8 N, N readings
//   phrases: u16 K, K bytes of phrase text, u8 N, N readings
//   reading: u8 L, L bytes of text
// The readings are kept packed as they come (a length, then the bytes) and the keys in sorted
// arrays, so memory stays a small multiple of the files whatever their records hold.
//
// A file holds at least one record: an empty one is a body cut before its first record, and
// would leave every hanzi unread. The files carry no record count, so a cut at a later record
// boundary leaves a smaller well-formed dictionary that the bytes cannot tell apart: only a
// download that falls short of its announced length shows such a cut.
class MandarinPinyinDict {
public:
    class LoadError : public Error {
    public:
        enum class Case { truncated, empty };
        // Parsing stopped inside a record; the text names the place.
        static LoadError truncated(std::string text);
        // The file holds no record; the text names the file ("singles", "phrases").
        static LoadError empty(std::string text);
        Case kind() const noexcept { return kind_; }
        const std::string& text() const noexcept { return text_; }

    private:
        LoadError(Case kind, std::string text, const std::string& description);
        Case kind_;
        std::string text_;
    };

    // The readings of one key, in file order: views into the table that gave them, valid while
    // that table lives where it is.
    class Readings {
    public:
        class Iterator {
        public:
            using iterator_category = std::forward_iterator_tag;
            using value_type = std::string_view;
            using difference_type = std::ptrdiff_t;
            using pointer = void;
            using reference = std::string_view;

            Iterator() = default;
            std::string_view operator*() const;
            Iterator& operator++();
            Iterator operator++(int);
            // Iterators of one list are equal when as many readings are left.
            bool operator==(const Iterator& other) const noexcept { return left_ == other.left_; }

        private:
            friend class Readings;
            Iterator(const char* at, size_t left) : at_(at), left_(left) {}
            const char* at_ = nullptr;
            size_t left_ = 0;
        };

        Readings() = default;
        size_t size() const noexcept { return count_; }
        bool empty() const noexcept { return count_ == 0; }
        Iterator begin() const { return {data_, count_}; }
        Iterator end() const { return {nullptr, 0}; }
        // The first reading; the list must not be empty.
        std::string_view front() const { return *begin(); }
        std::vector<std::string> strings() const { return std::vector<std::string>(begin(), end()); }

    private:
        friend class MandarinPinyinDict;
        Readings(const char* data, size_t count) : data_(data), count_(count) {}
        const char* data_ = nullptr;
        size_t count_ = 0;
    };

    // Single characters by Unicode scalar value (any 32-bit value is a key).
    class SingleTable {
    public:
        size_t size() const noexcept { return entries_.size(); }
        bool empty() const noexcept { return entries_.empty(); }
        std::optional<Readings> find(uint32_t scalar) const;

    private:
        friend class MandarinPinyinDict;
        struct Entry {
            uint32_t scalar = 0;
            uint32_t offset = 0;  // of the packed readings in store_
            uint32_t count = 0;
        };
        std::vector<char> store_;
        std::vector<Entry> entries_;  // ascending by scalar, one per key
    };

    // Phrases by text, canonically equivalent texts being one key (kept composed, NFC).
    class PhraseTable {
    public:
        struct Match {
            size_t length = 0;  // characters matched
            Readings readings;
        };

        size_t size() const noexcept { return entries_.size(); }
        bool empty() const noexcept { return entries_.empty(); }
        std::optional<Readings> find(std::string_view text) const;
        // The longest phrase of minLength to maxLength characters (user-perceived characters)
        // starting at characters[start]; costs what the text shares with some key, not the
        // length of the longest key.
        std::optional<Match> longestMatch(std::span<const std::string_view> characters, size_t start,
                                          size_t minLength, size_t maxLength) const;

    private:
        friend class MandarinPinyinDict;
        struct Entry {
            uint32_t offset = 0;  // of the key in store_, its packed readings right after it
            uint32_t keyBytes = 0;
            uint32_t count = 0;
        };
        std::string_view keyOf(const Entry& entry) const { return {store_.data() + entry.offset, entry.keyBytes}; }
        Readings readingsOf(const Entry& entry) const {
            return {store_.data() + entry.offset + entry.keyBytes, entry.count};
        }
        std::vector<char> store_;
        std::vector<Entry> entries_;  // ascending by key bytes, one per key
    };

    // Hand-built contents; where two keys of the phrase map are canonically equal, which one
    // stays is not defined (the map has no order).
    using Phrases = std::unordered_map<std::string, std::vector<std::string>>;
    using Singles = std::unordered_map<uint32_t, std::vector<std::string>>;

    MandarinPinyinDict() : MandarinPinyinDict(Phrases{}, Singles{}) {}
    MandarinPinyinDict(const Phrases& phrases, const Singles& singles);
    MandarinPinyinDict(PhraseTable phrases, SingleTable singles);

    // Throws LoadError, or the platform's error when a file cannot be read; the phrases file is
    // not read when the singles file fails.
    static MandarinPinyinDict load(const std::filesystem::path& singlesURL, const std::filesystem::path& phrasesURL);
    // A key that occurs twice keeps the readings of its later record (phrases compared by
    // canonical equivalence). Empty data is LoadError::empty.
    static SingleTable parseSingles(std::string_view data);
    static PhraseTable parsePhrases(std::string_view data);

    const PhraseTable& phrases() const noexcept { return phrases_; }
    const SingleTable& singles() const noexcept { return singles_; }
    // The most characters of any phrase key; at least 1.
    int64_t maxPhraseCharCount() const noexcept { return maxPhraseCharCount_; }

    // The readings of a phrase, looked up by canonical equivalence.
    std::optional<Readings> phraseReadings(std::string_view text) const { return phrases_.find(text); }

private:
    static SingleTable singleTableOf(const Singles& singles);
    static PhraseTable phraseTableOf(const Phrases& phrases);

    PhraseTable phrases_;
    SingleTable singles_;
    int64_t maxPhraseCharCount_ = 1;
};

}  // namespace tessaro
