#pragma once

#include <cstdint>
#include <string>

#include "speech/Shared/Error.h"

namespace tessaro {

// The one error of Magpie synthesis. Underlying errors travel as text, so a value is a plain copy.
class MagpieError : public Error {
public:
    enum class Case {
        modelFileNotFound,
        corruptedModel,
        downloadFailed,
        invalidConstants,
        unsupportedLanguage,
        tokenizerDataMissing,
        textTooLong,
        invalidNpyFile,
        inferenceFailed,
        invalidSpeakerIndex,
        notInitialized,
    };

    // "Magpie model file not found: <name>"
    static MagpieError modelFileNotFound(std::string name);
    // "Magpie model appears corrupted: <name> (<underlying>)"
    static MagpieError corruptedModel(std::string name, std::string underlying);
    // "Magpie download failed: <detail>"
    static MagpieError downloadFailed(std::string detail);
    // "Magpie constants invalid: <detail>"
    static MagpieError invalidConstants(std::string detail);
    // "Magpie does not support language code: <code>"
    static MagpieError unsupportedLanguage(std::string code);
    // "Tokenizer data missing for <language>: <file>"
    static MagpieError tokenizerDataMissing(std::string language, std::string file);
    // "Text produced <tokenCount> tokens; Magpie accepts at most <maxLength>."
    static MagpieError textTooLong(int64_t tokenCount, int64_t maxLength);
    // "Invalid .npy file at <path>: <reason>"
    static MagpieError invalidNpyFile(std::string path, std::string reason);
    // "Magpie <stage> inference failed: <underlying>"
    static MagpieError inferenceFailed(std::string stage, std::string underlying);
    // "Invalid Magpie speaker index <index> (valid range: 0..<5)."
    static MagpieError invalidSpeakerIndex(int64_t index);
    // "Magpie TTS manager has not been initialized. Call initialize() first."
    static MagpieError notInitialized();

    Case kind() const noexcept { return kind_; }
    // The first text of the payload (the name, detail, code, language, path or stage); empty
    // for the cases without text.
    const std::string& text() const noexcept { return text_; }
    // The second text (underlying error, file or reason); empty for one-text cases.
    const std::string& secondText() const noexcept { return secondText_; }
    // The token count or the speaker index; 0 for other cases.
    int64_t number() const noexcept { return number_; }
    // The largest accepted token count of textTooLong; 0 for other cases.
    int64_t limit() const noexcept { return limit_; }

private:
    MagpieError(Case kind, std::string description, std::string text = {}, std::string secondText = {},
                int64_t number = 0, int64_t limit = 0)
        : Error(std::move(description)),
          kind_(kind),
          text_(std::move(text)),
          secondText_(std::move(secondText)),
          number_(number),
          limit_(limit) {}

    Case kind_;
    std::string text_;
    std::string secondText_;
    int64_t number_;
    int64_t limit_;
};

}  // namespace tessaro
