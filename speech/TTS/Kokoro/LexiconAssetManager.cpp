/*
 * Sees to the lexicon file: ensureCoreAssets only calls ensureLexiconCache, which asks
 * TtsResourceDownloader for us_lexicon_cache.json.
 */
#include "speech/TTS/Kokoro/LexiconAssetManager.h"

#include <exception>
#include <string>

#include "platform/concurrency/CancellationError.h"
#include "speech/TTS/Kokoro/TtsResourceDownloader.h"

namespace tessaro {

LexiconAssetManager::LexiconAssetManager() : logger_("com.tessaro.tts", "LexiconAssetManager") {}

void LexiconAssetManager::ensureCoreAssets() { ensureLexiconCache(); }

void LexiconAssetManager::ensureLexiconCache() {
    try {
        TtsResourceDownloader::ensureLexiconFile("us_lexicon_cache.json");
    } catch (const platform::concurrency::CancellationError&) {
        // Rethrown so a cancelled setup stops; any other failure is only a warning.
        throw;
    } catch (const std::exception& error) {
        logger_.warning(std::string("Failed to download lexicon cache: ") + error.what());
    }
}

}  // namespace tessaro
