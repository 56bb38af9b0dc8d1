#include "speech/TTS/Kokoro/TtsModels.h"

#include "platform/system/UserFolders.h"
#include "speech/TTS/Kokoro/KokoroCacheFiles.h"
#include "speech/TTS/Kokoro/TtsConstants.h"

namespace tessaro {

namespace fs = std::filesystem;

fs::path TtsModels::cacheDirectoryURL() { return getCacheDirectory(); }

fs::path TtsModels::kokoroDirectory() {
    return cacheDirectoryURL() / TtsConstants::defaultModelsSubdirectory / "kokoro";
}

fs::path TtsModels::getCacheDirectory() {
    const fs::path root = platform::system::homeDirectory() / ".cache" / "tessaro";
    if (!kokoro::existsAnything(root)) kokoro::createFolders(root);
    return root;
}

}  // namespace tessaro
