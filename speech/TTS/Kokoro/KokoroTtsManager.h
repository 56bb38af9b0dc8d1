#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/ml/ModelConfiguration.h"
#include "speech/ModelNames.h"
#include "speech/Shared/AppLogger.h"
#include "speech/TTS/Kokoro/KokoroSynthesizer+Results.h"
#include "speech/TTS/Kokoro/TtsConstants.h"
#include "speech/TTS/Kokoro/TtsModels.h"
#include "speech/TTS/SSML/TtsPhoneticOverride.h"

namespace tessaro {

class KokoroModelCache;
class LexiconAssetManager;
class TtsCustomLexicon;

// Kokoro text-to-speech for callers: initialize once, then speak text (with its SSML and markdown
// spans) as WAV bytes, a detailed result or a WAV file. The lexicon file and each voice's
// embedding file are made sure of once between initialization and cleanup. Any thread; the
// fields are guarded by a lock never held across a download or a synthesis, so a request sees the
// manager as it was when the request began.
class KokoroTtsManager {
public:
    using Variant = ModelNames::TTS::Variant;
    using SynthesisResult = KokoroSynthesizer::SynthesisResult;

    // Not initialized; nothing is loaded or downloaded. The default voice is trimmed ("af_heart"
    // when blank). Without a model cache, one of its own is made from directory and computeUnits.
    explicit KokoroTtsManager(const std::string& defaultVoice = std::string(TtsConstants::recommendedVoice),
                              int defaultSpeakerId = 0,
                              std::optional<std::filesystem::path> directory = std::nullopt,
                              platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all,
                              std::shared_ptr<KokoroModelCache> modelCache = nullptr,
                              std::shared_ptr<const TtsCustomLexicon> customLexicon = nullptr);
    ~KokoroTtsManager();
    KokoroTtsManager(const KokoroTtsManager&) = delete;
    KokoroTtsManager& operator=(const KokoroTtsManager&) = delete;

    bool isAvailable() const;

    // Registers the models, sees to the lexicon file and to the voices (the listed ones and the
    // default), loads the vocabulary and the lexicon, and loads both variants when the set holds
    // none. On failure the manager stays uninitialized (or as initialized as it was).
    void initialize(const TtsModels& models, const std::optional<std::set<std::string>>& preloadVoices = std::nullopt);
    // Downloads and loads both variants into the manager's folder, then initializes with them. A
    // failed download leaves the manager unchanged.
    void initialize(const std::optional<std::set<std::string>>& preloadVoices = std::nullopt);

    // The voice is the given one when not blank, else the default voice for the default speaker
    // id, else the speaker id's voice in TtsConstants::availableVoices() (by its magnitude,
    // wrapping). Throws TTSError (modelNotFound "Kokoro model not initialized" before any
    // initialization; processingFailed for empty text), the voice download's error, or the
    // synthesizer's.
    std::vector<uint8_t> synthesize(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                                    float voiceSpeed = 1, int speakerId = 0,
                                    std::optional<Variant> variantPreference = std::nullopt, bool deEss = true);
    SynthesisResult synthesizeDetailed(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                                       float voiceSpeed = 1, int speakerId = 0,
                                       std::optional<Variant> variantPreference = std::nullopt, bool deEss = true);
    // Checks that outputURL's folder exists, synthesizes, then replaces the file whole through
    // foundation::writeFileAtomically (its mode and a link there are kept): on any failure a file
    // already there stays as it was.
    void synthesizeToFile(const std::string& text, const std::filesystem::path& outputURL,
                          const std::optional<std::string>& voice = std::nullopt, float voiceSpeed = 1,
                          int speakerId = 0, std::optional<Variant> variantPreference = std::nullopt,
                          bool deEss = true);

    // Makes sure of the voice's embedding file, then makes it the default for speakerId. On
    // failure the previous default voice and speaker id stay.
    void setDefaultVoice(const std::string& voice, int speakerId);
    // Null removes the lexicon; a synthesis under way keeps the one it started with.
    void setCustomLexicon(std::shared_ptr<const TtsCustomLexicon> lexicon);
    std::shared_ptr<const TtsCustomLexicon> currentCustomLexicon() const;

    // Back to the uninitialized state; the model cache keeps its models, and the default voice
    // and custom lexicon stay.
    void cleanup();

private:
    // A request's inputs once the manager's checks passed.
    struct PreparedRequest {
        std::string text;
        std::vector<TtsPhoneticOverride> phoneticOverrides;
        std::string voice;
        std::shared_ptr<const TtsCustomLexicon> customLexicon;
    };
    PreparedRequest prepare(const std::string& text, const std::optional<std::string>& voice, int speakerId);
    void ensureAssets();
    // Downloads the voice's embedding file unless this manager made sure of it already.
    void ensureVoice(const std::string& voice);
    void preloadVoiceEmbeddings(const std::optional<std::set<std::string>>& preloadVoices);
    std::string resolveVoice(const std::optional<std::string>& voice, int speakerId) const;
    static std::string normalizeVoice(const std::string& voice);

    const AppLogger logger_;
    const std::shared_ptr<KokoroModelCache> modelCache_;
    const std::shared_ptr<LexiconAssetManager> lexiconAssets_;
    const std::optional<std::filesystem::path> directory_;
    const platform::ml::ComputeUnits computeUnits_;

    mutable std::mutex mutex_;
    std::optional<TtsModels> ttsModels_;
    bool isInitialized_ = false;
    bool assetsReady_ = false;
    std::string defaultVoice_;
    int defaultSpeakerId_ = 0;
    std::set<std::string> ensuredVoices_;
    std::shared_ptr<const TtsCustomLexicon> customLexicon_;
};

}  // namespace tessaro
