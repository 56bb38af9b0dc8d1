#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "speech/Shared/Error.h"

namespace platform::text {
class RegularExpression;
}

namespace tessaro {

// Byte-level BPE of the Qwen2 text vocabulary: special tokens are cut out first, the rest is split
// into pre-tokens by a fixed pattern, each pre-token's UTF-8 bytes are mapped to printable
// characters, and adjacent symbols merge by rank. Immutable after construction, so encode may run
// on several threads at once.
class Qwen2BpeTokenizer {
public:
    class Error : public tessaro::Error {
    public:
        enum class Case { fileNotFound, invalidJSON, missingField, regexCompileFailed };

        static Error fileNotFound(const std::filesystem::path& url);  // "file not found: <path>"
        static Error invalidJSON(std::string detail);                 // "invalid JSON: <detail>"
        static Error missingField(std::string field);                 // "missing field: <field>"
        static Error regexCompileFailed();                            // "failed to compile pretokenize regex"

        Case kind() const noexcept { return kind_; }

    private:
        Error(Case kind, std::string description) : tessaro::Error(std::move(description)), kind_(kind) {}
        Case kind_;
    };

    // The pre-tokenizer's ICU pattern; note that a number pre-token is one digit.
    static constexpr std::string_view pretokenizePattern =
        R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

    // Reads "vocab.json" (an object of token to id) and "merges.txt" (one "left right" pair per
    // line, an optional "#" header line first) from the folder. Both files are checked for
    // presence before either is read (fileNotFound); a vocabulary that is not an object of 32-bit
    // integers is invalidJSON; read and parse errors pass through.
    static Qwen2BpeTokenizer load(const std::filesystem::path& directory,
                                  const std::map<std::string, int32_t>& specialTokens);

    // merges: (left, right) pairs, highest priority first; a repeated pair takes its later rank.
    // The empty string as a special token is ignored: it would match everywhere.
    Qwen2BpeTokenizer(std::unordered_map<std::string, int32_t> vocab,
                      const std::vector<std::pair<std::string, std::string>>& merges,
                      std::map<std::string, int32_t> specialTokens);
    ~Qwen2BpeTokenizer();
    Qwen2BpeTokenizer(Qwen2BpeTokenizer&&) noexcept;
    Qwen2BpeTokenizer& operator=(Qwen2BpeTokenizer&&) noexcept;

    // Symbols in neither the vocabulary nor the special tokens are dropped; never fails.
    std::vector<int32_t> encode(std::string_view text) const;

    // The printable character (as UTF-8) that stands for a byte: U+0120 for a space, U+010A for
    // a line feed, the byte's own character for printable Latin-1.
    static const std::string& byteToUnicode(uint8_t byte);

private:
    void encodeOrdinary(std::string_view text, std::vector<int32_t>& ids) const;
    std::vector<std::string> bpe(const std::string& word) const;

    std::unordered_map<std::string, int32_t> vocab_;
    std::unordered_map<std::string, int64_t> mergeRanks_;
    std::map<std::string, int32_t> specialTokens_;
    std::unique_ptr<platform::text::RegularExpression> specialPattern_;
    std::unique_ptr<platform::text::RegularExpression> pretokenizeRegex_;
};

}  // namespace tessaro
