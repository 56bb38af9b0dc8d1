#pragma once

#include <cstdint>
#include <filesystem>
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
class MandarinPinyinDict {
public:
    class LoadError : public Error {
    public:
        static LoadError truncated(std::string text);
        const std::string& text() const noexcept { return text_; }

    private:
        explicit LoadError(std::string text);
        std::string text_;
    };

    // Phrase keys are kept in composed form, so canonically equivalent texts are one key.
    using Phrases = std::unordered_map<std::string, std::vector<std::string>>;
    using Singles = std::unordered_map<uint32_t, std::vector<std::string>>;

    MandarinPinyinDict() : MandarinPinyinDict(Phrases{}, Singles{}) {}
    MandarinPinyinDict(Phrases phrases, Singles singles);

    // Throws LoadError, or the platform's error when a file cannot be read; the phrases file is
    // not read when the singles file fails.
    static MandarinPinyinDict load(const std::filesystem::path& singlesURL, const std::filesystem::path& phrasesURL);
    static Singles parseSingles(std::string_view data);
    static Phrases parsePhrases(std::string_view data);

    const Phrases& phrases() const noexcept { return phrases_; }
    const Singles& singles() const noexcept { return singles_; }
    // The most characters of any phrase key; at least 1.
    int64_t maxPhraseCharCount() const noexcept { return maxPhraseCharCount_; }

    // The readings of a phrase, looked up by canonical equivalence; null when absent.
    const std::vector<std::string>* phraseReadings(std::string_view text) const;

private:
    Phrases phrases_;
    Singles singles_;
    int64_t maxPhraseCharCount_ = 1;
};

}  // namespace tessaro
