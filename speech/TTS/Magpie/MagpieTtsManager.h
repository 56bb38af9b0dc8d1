#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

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
// download, so a call keeps the components it started with even when cleanup() runs meanwhile.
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
    void initialize();
    bool isAvailable() const;

    // Fetches the language's tokenizer files into the repository folder; loads nothing. Throws
    // MagpieError::notInitialized before initialize() has made a store, or the download's error.
    void prepareLanguage(MagpieLanguage language);

    // Unloads the models and drops every component; initialize() builds them anew. Never fails.
    void cleanup();

private:
    AppLogger logger_{"MagpieTtsManager"};
    const std::optional<std::filesystem::path> directory_;
    const platform::ml::ComputeUnits computeUnits_;
    const std::set<MagpieLanguage> preferredLanguages_;
    const MagpieNanocodecPrecision nanocodecPrecision_;
    mutable std::mutex mutex_;
    std::shared_ptr<MagpieModelStore> store_;
    std::shared_ptr<MagpieTokenizer> tokenizer_;
    std::shared_ptr<MagpieSynthesizer> synthesizer_;
};

}  // namespace tessaro
