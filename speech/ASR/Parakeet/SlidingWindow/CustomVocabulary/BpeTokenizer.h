#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "speech/Shared/Error.h"

namespace tessaro {

// The byte-pair-encoding tokenizer of a "tokenizer.json": lower-cased NFKC text, spaces as the
// word-boundary mark U+2581 (which also begins every text), pieces merged by rule rank. Fixed
// once loaded; any thread may encode.
class BpeTokenizer {
public:
    class Error : public tessaro::Error {
    public:
        enum class Case { fileNotFound, invalidJSON, missingField, unsupportedTokenizerType };
        static Error fileNotFound(const std::filesystem::path& file);
        static Error invalidJSON(const std::string& detail);
        static Error missingField(const std::string& field);
        static Error unsupportedTokenizerType(const std::string& type);
        Case kind() const noexcept { return kind_; }

    private:
        Error(Case kind, std::string description) : tessaro::Error(std::move(description)), kind_(kind) {}
        Case kind_;
    };

    // Reads directory/"tokenizer.json". Throws Error, or the platform's read and JSON errors.
    static BpeTokenizer load(const std::filesystem::path& directory);

    // One id per final piece, never empty; a piece in neither table gets the id of "<unk>", else 0.
    // No special ids are ever added, whatever addSpecialTokens says.
    std::vector<int> encode(std::string_view text, bool addSpecialTokens) const;

private:
    struct PieceHash {
        size_t operator()(const std::pair<std::string, std::string>& pair) const noexcept;
    };

    BpeTokenizer() = default;
    int idOf(const std::string& piece) const;

    // Keys are in NFC, so that canonically equivalent pieces look up alike.
    std::unordered_map<std::string, int> vocab_;
    // The rank of each merge rule: its position among the accepted rules, the first listing kept.
    std::unordered_map<std::pair<std::string, std::string>, size_t, PieceHash> mergeRanks_;
    std::unordered_map<std::string, int> addedTokens_;
};

}  // namespace tessaro
