#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/BpeTokenizer.h"
#include "speech/Shared/Error.h"

namespace tessaro {

// The tokenizer of a CTC model folder: turns vocabulary terms and transcript phrases into the
// model's token ids. Fixed once loaded; any thread may encode.
class CtcTokenizer {
public:
    class Error : public tessaro::Error {
    public:
        enum class Case { tokenizerNotFound, initializationFailed };
        static Error tokenizerNotFound(const std::filesystem::path& modelDirectory);
        static Error initializationFailed(std::exception_ptr underlying);
        Case kind() const noexcept { return kind_; }
        // The tokenizer's own error behind initializationFailed.
        const std::exception_ptr& underlying() const noexcept { return underlying_; }

    private:
        Error(Case kind, std::string description) : tessaro::Error(std::move(description)), kind_(kind) {}
        Case kind_;
        std::exception_ptr underlying_;
    };

    // The "tokenizer.json" of the folder. Throws Error: tokenizerNotFound naming the folder, or
    // initializationFailed wrapping what the file's reading threw.
    static CtcTokenizer load(const std::filesystem::path& modelDirectory);
    // The tokenizer of the 110M CTC model's default cache folder, whatever model is in use. (The
    // user folders always name an Application Support folder here, so it cannot be missing.)
    static CtcTokenizer load();

    std::vector<int> encode(std::string_view text) const;

private:
    explicit CtcTokenizer(BpeTokenizer bpeTokenizer) : bpeTokenizer_(std::move(bpeTokenizer)) {}

    BpeTokenizer bpeTokenizer_;
};

}  // namespace tessaro
