#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "speech/Shared/Error.h"

namespace tessaro {

// The character-level tokenizer of the g2pW model, read from "vocab.txt" (one token per line,
// its id the zero-based line number). An immutable value; safe to read from any thread.
class MandarinBertTokenizer {
public:
    class LoadError : public Error {
    public:
        enum class Kind { missingSpecialToken, emptyVocab };
        static LoadError missingSpecialToken(std::string token);
        static LoadError emptyVocab(std::filesystem::path url);
        Kind kind() const noexcept { return kind_; }
        const std::string& token() const noexcept { return token_; }
        const std::filesystem::path& url() const noexcept { return url_; }

    private:
        LoadError(Kind kind, std::string description, std::string token, std::filesystem::path url);
        Kind kind_;
        std::string token_;
        std::filesystem::path url_;
    };

    struct Encoded {
        std::vector<int32_t> inputIds;
        std::vector<int32_t> attentionMask;
        std::vector<int32_t> tokenTypeIds;
        std::vector<int64_t> tokenPositionForChar;  // for each encoded character, its token's position
        bool operator==(const Encoded&) const = default;
    };

    using Vocab = std::unordered_map<std::string, int32_t>;
    static constexpr int64_t defaultMaxLength = 512;

    // Throws LoadError for the first of "[CLS]", "[SEP]", "[PAD]" and "[UNK]" that is missing.
    // Tokens are kept composed (NFC): canonically equivalent tokens are one, with the larger id.
    explicit MandarinBertTokenizer(Vocab vocab);
    // Throws the platform's error when the file cannot be read as UTF-8 text, else LoadError.
    static MandarinBertTokenizer load(const std::filesystem::path& vocabURL);

    // [CLS], the first maxLength - 2 characters, [SEP], then padding: every list is maxLength
    // long. maxLength must be at least 2. Characters match tokens by canonical equivalence.
    Encoded encode(const std::vector<std::string>& chars, int64_t maxLength) const;

    const Vocab& vocab() const noexcept { return vocab_; }
    int32_t clsId() const noexcept { return clsId_; }
    int32_t sepId() const noexcept { return sepId_; }
    int32_t padId() const noexcept { return padId_; }
    int32_t unkId() const noexcept { return unkId_; }

private:
    Vocab vocab_;
    int32_t clsId_ = 0;
    int32_t sepId_ = 0;
    int32_t padId_ = 0;
    int32_t unkId_ = 0;
};

}  // namespace tessaro
