#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "platform/ml/Model.h"
#include "speech/Shared/AppLogger.h"
#include "speech/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsModelKeys.h"
#include "speech/TTS/PocketTTS/PocketTtsLanguage.h"
#include "speech/TTS/PocketTTS/PocketTtsPrecision.h"
#include "speech/TTS/PocketTTS/PocketTtsVoiceData.h"

namespace tessaro {

// What one PocketTTS manager needs of one language pack, for the manager's whole life: the four
// synthesis models, the optional Mimi encoder, the constants, the discovered model keys, the
// language root folder and the voices asked for so far. Files come through
// PocketTtsResourceDownloader; nothing is unloaded or evicted. Any thread: no lock is held across
// a download or a model load, so two first loads may both run and the later one's result stays.
class PocketTtsModelStore {
public:
    // No disk access. directory: the base folder of the caches (absent: ~/.cache/tessaro).
    PocketTtsModelStore(PocketTtsLanguage language, std::optional<std::filesystem::path> directory,
                        PocketTtsPrecision precision);

    PocketTtsLanguage language() const { return language_; }
    PocketTtsPrecision precision() const { return precision_; }

    // Returns at once only when the four models, the three key sets and the constants are all
    // held; otherwise makes the language pack present, loads the models, discovers their keys and
    // loads the constants, throwing the first failure (download, model load, discovery, constants).
    void loadIfNeeded();

    // The held model; PocketTTSError::modelNotFound("PocketTTS <name> model not loaded") when absent.
    platform::ml::Model condStep() const;
    platform::ml::Model flowlmStep() const;
    platform::ml::Model flowDecoder() const;
    platform::ml::Model mimiDecoder() const;
    // modelNotFound("PocketTTS constants not loaded") when absent. Immutable and shared.
    std::shared_ptr<const PocketTtsConstantsBundle> constants() const;
    // The language root; modelNotFound("PocketTTS repository not loaded") when unknown.
    std::filesystem::path repoDir() const;
    // modelNotFound("PocketTTS cond_step layer keys not discovered"), "... flowlm_step layer keys
    // not discovered" and "PocketTTS mimi_decoder keys not discovered" when absent.
    PocketTtsLayerKeys condLayerKeys() const;
    PocketTtsLayerKeys flowlmLayerKeys() const;
    PocketTtsMimiKeys mimiDecoderKeys() const;

    // The voice cached under the name cleaned as voice files are named (so every spelling of one
    // voice shares one entry), else read (and fetched when missing) from the language pack and
    // cached. modelNotFound("PocketTTS repository not loaded") before loadIfNeeded() found the
    // language root; a failure caches nothing.
    PocketTtsVoiceData voiceData(const std::string& voice);

    // Fetches (when missing) and loads the Mimi encoder; needs no loadIfNeeded().
    void loadMimiEncoderIfNeeded();
    // modelNotFound("Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.") when absent.
    platform::ml::Model mimiEncoder() const;
    // False until the language root is known; then whether the encoder bundle is on disk. Loads
    // and fetches nothing; never throws.
    bool isMimiEncoderAvailable() const;
    // PocketTtsVoiceCloner with the held encoder (the mimiEncoder() error without one).
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile) const;
    PocketTtsVoiceData cloneVoice(std::span<const float> samples) const;

private:
    // Tests put a store into states loading cannot reach (some pieces held, others not).
    friend struct PocketTtsModelStoreTesting;

    bool isReady() const;

    AppLogger logger_;
    mutable std::mutex mutex_;
    std::optional<platform::ml::Model> condStepModel_;
    std::optional<platform::ml::Model> flowlmStepModel_;
    std::optional<platform::ml::Model> flowDecoderModel_;
    std::optional<platform::ml::Model> mimiDecoderModel_;
    std::optional<platform::ml::Model> mimiEncoderModel_;
    std::shared_ptr<const PocketTtsConstantsBundle> constantsBundle_;
    std::map<std::string, PocketTtsVoiceData> voiceCache_;
    std::optional<std::filesystem::path> languageRootDirectory_;
    std::optional<PocketTtsLayerKeys> condLayerKeys_;
    std::optional<PocketTtsLayerKeys> flowlmLayerKeys_;
    std::optional<PocketTtsMimiKeys> mimiDecoderKeysCache_;
    const std::optional<std::filesystem::path> directory_;
    const PocketTtsLanguage language_;
    const PocketTtsPrecision precision_;
};

}  // namespace tessaro
