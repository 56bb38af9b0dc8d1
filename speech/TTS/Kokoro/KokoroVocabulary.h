#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "speech/Shared/AppLogger.h"

namespace tessaro {

// Kokoro's map from phoneme token to model input id, read from "vocab_index.json" in the Kokoro
// folder of the synthesis cache (downloaded on first use). Any thread; the lock is never held
// while the file is fetched or read, so two first calls may both load, with equal results.
class KokoroVocabulary {
public:
    using Vocabulary = std::map<std::string, int32_t>;

    // The process-wide instance.
    static KokoroVocabulary& shared();

    KokoroVocabulary();

    // The loaded map, loading it first when no load has succeeded yet. Throws TTSError
    // (downloadFailed, processingFailed) or the platform's error of the cache folder.
    Vocabulary getVocabulary();

    // Forgets the loaded map, so a test sees a first load again.
    void resetForTesting();

private:
    void loadVocabulary();
    // Fetches the file into the Kokoro folder of the cache.
    void downloadVocabularyFile(const std::filesystem::path& kokoroFolder);

    AppLogger logger_;
    std::mutex mutex_;
    Vocabulary vocabulary_;
    bool isLoaded_ = false;
};

}  // namespace tessaro
