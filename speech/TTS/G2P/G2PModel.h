#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ml/Model.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Error.h"

namespace tessaro {

// Pronounces one English word that no lexicon knows with a small encoder-decoder pair decoded
// greedily. Its files ("g2p_vocab.json", "G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc") are read
// from G2PModelFolder::current(), never downloaded; what a folder gave stays loaded for the
// process. Any thread: loads run one at a time under the lock; predictions run outside it on the
// shared, immutable models.
class G2PModel {
public:
    class G2PModelError : public Error {
    public:
        enum class Case { vocabLoadFailed, modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };
        static G2PModelError vocabLoadFailed(std::string detail);
        static G2PModelError modelLoadFailed(std::string detail);
        static G2PModelError encoderPredictionFailed();
        static G2PModelError decoderPredictionFailed();
        Case kind() const noexcept { return kind_; }

    private:
        G2PModelError(Case kind, std::string description) : Error(std::move(description)), kind_(kind) {}
        Case kind_;
    };

    // The process-wide instance, shared by every synthesizer.
    static G2PModel& shared();

    G2PModel();

    // Loads the vocabulary and both models unless they are loaded. Throws G2PModelError for
    // missing files or a malformed vocabulary; reading, JSON and model errors pass through.
    void ensureModelsAvailable();
    // The word's phoneme tokens, or nothing when it decodes to none. When loading fails and the
    // environment has CI, a warning is logged and nothing returned instead of the error.
    std::optional<std::vector<std::string>> phonemize(const std::string& word);

    // Forgets what was loaded, so a test sees a first load again.
    void resetForTesting();

private:
    using GraphemeIds = std::unordered_map<std::string, int32_t>;
    using PhonemeTexts = std::unordered_map<int64_t, std::string>;

    // What one folder gave so far; a failed load keeps what it had stored. A phonemize call takes a
    // copy under the lock once loading is done, and predicts outside it.
    struct FolderState {
        std::shared_ptr<const GraphemeIds> graphemeToId;
        std::shared_ptr<const PhonemeTexts> idToPhoneme;
        int32_t bosTokenId = 1;
        int32_t eosTokenId = 2;
        int32_t unkTokenId = 3;
        std::optional<platform::ml::Model> encoder;
        std::optional<platform::ml::Model> decoder;
    };
    // Expects the lock held.
    FolderState& loadLocked();
    FolderState loaded();

    AppLogger logger_;
    std::mutex mutex_;
    std::map<std::filesystem::path, FolderState> folders_;
};

}  // namespace tessaro
