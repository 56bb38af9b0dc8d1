/*
 * Loads a CTC model folder's tokenizer and turns text into that model's token ids. load first
 * checks that "tokenizer.json" exists, then hands the folder to BpeTokenizer::load, and wraps
 * anything that load throws in an initializationFailed error that keeps the original exception.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcTokenizer.h"

#include <system_error>

#include "speech/Repo.h"
#include "speech/Shared/MLModelConfigurationUtils.h"

namespace tessaro {

CtcTokenizer::Error CtcTokenizer::Error::tokenizerNotFound(const std::filesystem::path& modelDirectory) {
    return {Case::tokenizerNotFound, "tokenizer.json not found at " + modelDirectory.string()};
}

CtcTokenizer::Error CtcTokenizer::Error::initializationFailed(std::exception_ptr underlying) {
    Error error(Case::initializationFailed, "Failed to initialize HuggingFace tokenizer: " + describeError(underlying));
    error.underlying_ = std::move(underlying);
    return error;
}

CtcTokenizer CtcTokenizer::load(const std::filesystem::path& modelDirectory) {
    std::error_code ec;
    // The error_code overload keeps exists from throwing, so a folder that cannot be examined is
    // also reported as tokenizerNotFound.
    if (!std::filesystem::exists(modelDirectory / "tokenizer.json", ec)) throw Error::tokenizerNotFound(modelDirectory);
    try {
        return CtcTokenizer(BpeTokenizer::load(modelDirectory));
    } catch (...) {
        // current_exception captures whatever was thrown, including exceptions not derived from
        // std::exception, so underlying() can rethrow it later.
        throw Error::initializationFailed(std::current_exception());
    }
}

CtcTokenizer CtcTokenizer::load() {
    return load(MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetCtc110m));
}

std::vector<int> CtcTokenizer::encode(std::string_view text) const { return bpeTokenizer_.encode(text, false); }

}  // namespace tessaro
