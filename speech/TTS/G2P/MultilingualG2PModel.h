#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ml/Model.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Error.h"
#include "speech/TTS/G2P/MultilingualG2PLanguage.h"

namespace tessaro {

class MultilingualG2PError : public Error {
public:
    enum class Case { modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };
    static MultilingualG2PError modelLoadFailed(std::string detail);
    static MultilingualG2PError encoderPredictionFailed();
    static MultilingualG2PError decoderPredictionFailed();
    Case kind() const noexcept { return kind_; }

private:
    MultilingualG2PError(Case kind, std::string description) : Error(std::move(description)), kind_(kind) {}
    Case kind_;
};

// Pronounces one word of one of nine languages with a byte-level encoder-decoder pair: the input
// is the UTF-8 bytes of the language tag and the word, the output the bytes of the
// pronunciation. Its two bundles are read from G2PModelFolder::current(), never downloaded; what
// a folder gave stays loaded for the process. Any thread: loads run one at a time under the lock;
// predictions run outside it.
class MultilingualG2PModel {
public:
    static constexpr int32_t padTokenId = 0;  // also the decoder's start token
    static constexpr int32_t eosTokenId = 1;
    static constexpr int32_t byteOffset = 3;  // token id = byte + 3; ids 0 to 2 are pad, end and unknown
    static constexpr int maxDecodeSteps = 128;

    // The process-wide instance.
    static MultilingualG2PModel& shared();

    MultilingualG2PModel();

    // Loads both models unless they are loaded. Throws MultilingualG2PError::modelLoadFailed for
    // a missing bundle; the model runtime's errors pass through.
    void ensureModelsAvailable();
    // The pronunciation's characters, blanks and tabs left out; nothing when the decoded bytes are
    // empty or not UTF-8. When loading fails and the environment has CI, a warning is logged and
    // nothing returned instead of the error.
    std::optional<std::vector<std::string>> phonemize(const std::string& word, MultilingualG2PLanguage language);

    // Forgets the loaded models, so a test sees a first load again.
    void resetForTesting();

private:
    struct Loaded {
        platform::ml::Model encoder;
        platform::ml::Model decoder;
    };
    Loaded loaded();

    AppLogger logger_;
    std::mutex mutex_;
    // By folder; a failed load keeps the encoder it may have loaded.
    std::map<std::filesystem::path, std::pair<std::optional<platform::ml::Model>, std::optional<platform::ml::Model>>>
        folders_;
};

}  // namespace tessaro
