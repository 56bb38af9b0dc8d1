#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/ml/ModelConfiguration.h"
#include "speech/Shared/AppLogger.h"
#include "speech/TTS/StyleTTS2/Pipeline/Preprocess/StyleTTS2MelExtractor.h"
#include "speech/TTS/StyleTTS2/StyleTTS2Constants.h"

namespace tessaro {

class StyleTTS2ModelStore;
class StyleTTS2Phonemizer;
class StyleTTS2Synthesizer;

// The public entry of StyleTTS2 synthesis: English text, IPA or token ids spoken in the style of a
// reference recording, as mono 32-bit float samples at 24 kHz. initialize() fetches and loads
// what the engine needs; every synthesis before it (or after cleanup()) throws
// StyleTTS2Error::notInitialized. Any thread; no lock is held while models load or run, so a
// synthesis keeps the components it started with even when cleanup() runs meanwhile.
class StyleTTS2Manager {
public:
    // directory: the models root (absent: ~/.cache/tessaro/Models). Loads nothing.
    explicit StyleTTS2Manager(std::optional<std::filesystem::path> directory = std::nullopt,
                              platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all);
    ~StyleTTS2Manager();

    // A manager on the root, initialized; its errors pass through.
    static std::shared_ptr<StyleTTS2Manager> downloadAndCreate(
        std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
        platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all);

    bool isAvailable() const;
    // Fetches and loads the stage models, the grapheme-to-phoneme files and the lexicon; returns at
    // once when ready. A lexicon that does not load leaves the grapheme-to-phoneme model alone.
    // Throws the model store's, the resource download's or the grapheme-to-phoneme model's error.
    void initialize();

    // Seed 0 stands for a fixed default seed. The reference recording may be of any format, rate
    // and channel count the audio reader opens; it is read again on every call.
    std::vector<float> synthesizeText(std::string_view text, const std::filesystem::path& referenceAudioURL,
                                      float alpha = StyleTTS2Constants::defaultAlpha,
                                      float beta = StyleTTS2Constants::defaultBeta, uint64_t noiseSeed = 0);
    // IPA symbols outside the symbol table are skipped; the pad id goes first.
    std::vector<float> synthesizeIpa(std::string_view ipa, const std::filesystem::path& referenceAudioURL,
                                     float alpha = StyleTTS2Constants::defaultAlpha,
                                     float beta = StyleTTS2Constants::defaultBeta, uint64_t noiseSeed = 0);
    // The ids as they are: no pad is added.
    std::vector<float> synthesize(std::span<const int32_t> tokenIds, const std::filesystem::path& referenceAudioURL,
                                  float alpha = StyleTTS2Constants::defaultAlpha,
                                  float beta = StyleTTS2Constants::defaultBeta, uint64_t noiseSeed = 0);
    // With a reference mel computed once by referenceMel(); the synthesizer refuses one holding a
    // value that is not a finite number.
    std::vector<float> synthesize(std::span<const int32_t> tokenIds, std::span<const float> referenceMel,
                                  int referenceMelFrames, float alpha = StyleTTS2Constants::defaultAlpha,
                                  float beta = StyleTTS2Constants::defaultBeta, uint64_t noiseSeed = 0);

    // The recording's reference mel; a recording whose mel is not finite (samples near the float
    // limit) is StyleTTS2Error::unsupportedReferenceAudio.
    StyleTTS2MelExtractor::Result referenceMel(const std::filesystem::path& from);

    // Unloads the models and drops every component; initialize() may be called again. The shared
    // grapheme-to-phoneme model stays loaded.
    void cleanup();

private:
    struct Engine {
        std::shared_ptr<const StyleTTS2MelExtractor> melExtractor;
        std::shared_ptr<const StyleTTS2Synthesizer> synthesizer;
    };

    std::shared_ptr<const StyleTTS2Phonemizer> requirePhonemizer() const;
    Engine requireEngine() const;
    std::shared_ptr<const StyleTTS2MelExtractor> requireMelExtractor() const;
    std::vector<float> synthesizeFromRecording(std::span<const int32_t> tokenIds,
                                               const std::filesystem::path& referenceAudioURL, float alpha,
                                               float beta, uint64_t noiseSeed);
    // The recording as mono float samples at 24 kHz; any reading or conversion error is
    // StyleTTS2Error::unsupportedReferenceAudio with its text, and so is a sample that is NaN or
    // infinite.
    static std::vector<float> loadReferenceAudio(const std::filesystem::path& url);
    // The recording's mel; one holding a value that is not finite is
    // StyleTTS2Error::unsupportedReferenceAudio.
    static StyleTTS2MelExtractor::Result melOfRecording(const StyleTTS2MelExtractor& melExtractor,
                                                        const std::filesystem::path& url);

    AppLogger logger_{"StyleTTS2Manager"};
    const std::optional<std::filesystem::path> directory_;
    const platform::ml::ComputeUnits computeUnits_;
    mutable std::mutex mutex_;
    std::shared_ptr<StyleTTS2ModelStore> store_;
    std::shared_ptr<const StyleTTS2Phonemizer> phonemizer_;
    std::shared_ptr<const StyleTTS2MelExtractor> melExtractor_;
    std::shared_ptr<const StyleTTS2Synthesizer> synthesizer_;
};

}  // namespace tessaro
