#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/concurrency/AsyncStream.h"
#include "platform/ml/ModelConfiguration.h"
#include "speech/Shared/AppLogger.h"
#include "speech/TTS/Magpie/Assets/MagpieModelStore.h"
#include "speech/TTS/Magpie/MagpieTypes.h"

namespace tessaro {

class MagpieSynthesizer;
class MagpieTokenizer;

// The public entry of Magpie synthesis: text in eight languages spoken by five built-in speakers
// as mono 32-bit float samples at 22,050 Hz. initialize() fetches what is missing, loads the
// models and warms them up; every synthesis before it (or after cleanup()) throws
// MagpieError::notInitialized. Any thread; no lock is held while models load or run or files
// download, so other calls go on meanwhile (and find the manager not ready while it loads).
class MagpieTtsManager {
public:
    // directory: the models root (absent: ~/.cache/tessaro/Models). preferredLanguages: whose
    // tokenizer files are fetched with the models. Loads nothing.
    explicit MagpieTtsManager(std::optional<std::filesystem::path> directory = std::nullopt,
                              platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all,
                              std::set<MagpieLanguage> preferredLanguages = {MagpieLanguage::english},
                              MagpieNanocodecPrecision nanocodecPrecision = MagpieNanocodecPrecision::fp32);
    ~MagpieTtsManager();

    // A manager on the root, initialized; its errors pass through.
    static std::shared_ptr<MagpieTtsManager> downloadAndCreate(
        std::set<MagpieLanguage> languages = {MagpieLanguage::english},
        std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
        platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all,
        MagpieNanocodecPrecision nanocodecPrecision = MagpieNanocodecPrecision::fp32);

    // Downloads what is missing, loads the models and warms them up; returns at once (silently)
    // when ready. Throws the model store's errors, or MagpieError::notInitialized when the store
    // has no constants or repository folder after loading. A failing warm-up is only a warning.
    // A cleanup() while it runs wins: nothing more is kept and it throws CancellationError.
    void initialize();
    bool isAvailable() const;

    // Fetches the language's tokenizer files into the repository folder; loads nothing. Throws
    // MagpieError::notInitialized before initialize() has made a store, or the download's error.
    void prepareLanguage(MagpieLanguage language);

    // The text cut into chunks and joined with their pauses (see MagpieSynthesizer). Throws
    // MagpieError::notInitialized when not ready, else the synthesis' own errors.
    MagpieSynthesisResult synthesize(std::string_view text, MagpieSpeaker speaker, MagpieLanguage language,
                                     const MagpieSynthesisOptions& options = MagpieSynthesisOptions::defaultOptions());
    // Each chunk's audio as soon as it is decoded. Not ready: MagpieError::notInitialized is thrown
    // by this call and no stream is made; later errors arrive through the stream.
    platform::concurrency::AsyncStream<MagpieAudioChunk> synthesizeStream(
        std::string text, MagpieSpeaker speaker, MagpieLanguage language,
        const MagpieSynthesisOptions& options = MagpieSynthesisOptions::defaultOptions());
    // Ready token ids as one chunk (at most 256 with the end id, else MagpieError::textTooLong).
    MagpieSynthesisResult synthesize(const MagpiePhonemeTokens& phonemes, MagpieSpeaker speaker,
                                     const MagpieSynthesisOptions& options = MagpieSynthesisOptions::defaultOptions());

    // Unloads the models and drops every component; initialize() builds them anew. Never fails.
    void cleanup();

private:
    std::shared_ptr<MagpieSynthesizer> requireSynthesizer() const;
    // Runs keep under the lock unless a cleanup() came after `cleanups` was read.
    void keepUnlessCleanedUp(uint64_t cleanups, const std::function<void()>& keep);

    AppLogger logger_{"MagpieTtsManager"};
    const std::optional<std::filesystem::path> directory_;
    const platform::ml::ComputeUnits computeUnits_;
    const std::set<MagpieLanguage> preferredLanguages_;
    const MagpieNanocodecPrecision nanocodecPrecision_;
    mutable std::mutex mutex_;
    std::shared_ptr<MagpieModelStore> store_;
    std::shared_ptr<MagpieTokenizer> tokenizer_;
    std::shared_ptr<MagpieSynthesizer> synthesizer_;
    uint64_t cleanups_ = 0;
};

}  // namespace tessaro
