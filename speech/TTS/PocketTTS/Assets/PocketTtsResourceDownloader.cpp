/*
 * Maps PocketTTS assets onto the synthesis cache and fetches whatever is missing. Language packs
 * arrive as whole repository subdirectories, the Mimi encoder as one bundle path, and single
 * voices as files fetched over HTTP. Packs and the encoder count as present when anything exists
 * at the expected path. Voices are loaded, and so checked, by the constants loader. After a pack
 * download, the step-model variant the precision does not use is deleted. A fetched voice is
 * validated before it is written, so a rejected body never reaches disk.
 */
#include "speech/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.h"

#include <system_error>
#include <vector>

#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/FileContents.h"
#include "platform/foundation/PlatformError.h"
#include "platform/net/HttpSession.h"
#include "platform/system/UserFolders.h"
#include "speech/ModelNames.h"
#include "speech/ModelRegistry.h"
#include "speech/Repo.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AssetDownloader.h"
#include "speech/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.h"
#include "speech/TTS/PocketTTS/PocketTTSError.h"
#include "speech/TTS/PocketTTS/PocketTtsConstants.h"

namespace tessaro {

namespace fs = std::filesystem;

namespace {

namespace Names = ModelNames::PocketTTS;

// A stored voice is a few megabytes (24 layers of a 512-position cache stay under 110 MB); a
// larger body is no voice and is not held in memory.
constexpr size_t maxVoiceBodyBytes = size_t{128} << 20;

const AppLogger& pocketDownloaderLogger() {
    // One logger shared by all calls, built on first use.
    static const AppLogger logger("PocketTtsResourceDownloader");
    return logger;
}

// The plain existence test: anything at the path, a link counting by what it points to.
bool pocketTtsPathExists(const fs::path& path) {
    std::error_code error;
    // Errors such as a permission failure read as absent rather than throwing, which then leads to
    // a download.
    return fs::exists(path, error);
}

fs::path repositoryFolder(const fs::path& base) {
    // The repository folder below the base; every language root and the Mimi encoder sit beneath
    // it.
    return base / PocketTtsConstants::defaultModelsSubdirectory / Repo(Repo::pocketTts).folderName();
}

std::string packLabel(PocketTtsLanguage language, PocketTtsPrecision precision) {
    return std::string(rawValue(language)) + " (" + std::string(precisionName(precision)) + ")";
}

}  // namespace

fs::path PocketTtsResourceDownloader::cacheDirectory() {
    const fs::path base = platform::system::homeDirectory() / ".cache" / "tessaro";
    // Created only when absent, so an existing base is returned as it is.
    if (!pocketTtsPathExists(base)) platform::foundation::createDirectories(base);
    return base;
}

fs::path PocketTtsResourceDownloader::ensureModels(PocketTtsLanguage language, const std::optional<fs::path>& directory,
                                                   PocketTtsPrecision precision,
                                                   const DownloadUtils::ProgressHandler& progressHandler) {
    // An explicit directory is used as given and not created here; only the default base is
    // created.
    const fs::path repoFolder = repositoryFolder(directory ? *directory : cacheDirectory());
    const std::string subdirectory = repoSubdirectory(language);
    const fs::path languageRoot = repoFolder / subdirectory;

    bool complete = true;
    // Any one missing required path marks the pack incomplete; only existence is tested, not
    // contents.
    for (const std::string& name : Names::requiredModelsFor(precision)) {
        complete = complete && pocketTtsPathExists(languageRoot / name);
    }
    if (complete) {
        pocketDownloaderLogger().info("PocketTTS " + packLabel(language, precision) + " models found in cache");
        return languageRoot;
    }
    pocketDownloaderLogger().info("Downloading PocketTTS " + packLabel(language, precision) +
                                  " language pack from HuggingFace (" + subdirectory + ")...");
    // The whole language subdirectory is fetched into the repository folder, which is why
    // languageRoot is repoFolder / subdirectory.
    DownloadUtils::downloadSubdirectory(Repo::pocketTts, subdirectory, repoFolder, progressHandler);
    // Runs only after a download; a pack found complete in the cache keeps whatever variants it
    // holds.
    removeUnusedFlowlmVariant(languageRoot, precision);
    return languageRoot;
}

void PocketTtsResourceDownloader::removeUnusedFlowlmVariant(const fs::path& languageRoot, PocketTtsPrecision keeping) {
    // For int8 the files named Names::flowlmStep go and Names::flowlmStepV2 stays; any other
    // precision removes the flowlmStepV2 files.
    const std::string unused = keeping == PocketTtsPrecision::int8 ? Names::flowlmStep : Names::flowlmStepV2;
    // Both the compiled and the package form of the unused model are removed, whichever are
    // present.
    for (const std::string& name : {unused + ".mlmodelc", unused + ".mlpackage"}) {
        const fs::path path = languageRoot / name;
        if (!pocketTtsPathExists(path)) continue;
        std::error_code error;
        fs::remove_all(path, error);
        // A failed removal only logs a warning; nothing is thrown and the language root is still
        // returned.
        if (error) {
            pocketDownloaderLogger().warning("Failed to remove unused PocketTTS variant " + name + ": " +
                                             platform::foundation::PlatformError::posix("remove", error.value(), path)
                                                 .description);
        } else {
            pocketDownloaderLogger().info("Removed unused PocketTTS variant on disk: " + name);
        }
    }
}

fs::path PocketTtsResourceDownloader::ensureMimiEncoder(const std::optional<fs::path>& directory) {
    const fs::path repoFolder = repositoryFolder(directory ? *directory : cacheDirectory());
    const fs::path target = repoFolder / Names::mimiEncoderFile;
    if (pocketTtsPathExists(target)) {
        pocketDownloaderLogger().info("Mimi encoder found in cache");
        return target;
    }
    // The repository folder is made to exist before the download writes into it.
    platform::foundation::createDirectories(repoFolder);
    pocketDownloaderLogger().info("Downloading Mimi encoder for voice cloning...");
    DownloadUtils::downloadSubdirectory(Repo::pocketTts, Names::mimiEncoderFile, repoFolder);
    // Rechecked after the fetch: a download that returned without producing the bundle throws
    // downloadFailed instead of handing back a path with nothing there.
    if (!pocketTtsPathExists(target)) throw PocketTTSError::downloadFailed("Failed to download Mimi encoder model");
    return target;
}

PocketTtsVoiceData PocketTtsResourceDownloader::ensureVoice(const std::string& voice, PocketTtsLanguage language,
                                                            const fs::path& languageRoot) {
    const std::string clean = PocketTtsConstantsLoader::cleanVoiceName(voice);
    // A name with nothing left after cleaning cannot form a file name; the error quotes the name
    // as given.
    if (clean.empty()) throw PocketTTSError::processingFailed("Invalid voice name: " + voice);
    const std::string fileName = clean + ".safetensors";
    const fs::path localFile = languageRoot / Names::constantsBinDir / fileName;
    const int64_t layers = transformerLayers(language);
    // A voice already on disk is loaded, and so checked, by the loader without touching the
    // network.
    if (pocketTtsPathExists(localFile)) return PocketTtsConstantsLoader::loadVoice(clean, languageRoot, layers);

    const std::string languageName = std::string(rawValue(language));
    platform::net::HttpRequest request;
    // The URL is resolved for the same relative path the file gets under the language root:
    // <subdirectory>/<Names::constantsBinDir>/<clean>.safetensors.
    request.url = ModelRegistry::resolveModel(Repo(Repo::pocketTts).rawValue(),
                                              repoSubdirectory(language) + "/" + Names::constantsBinDir + "/" + fileName);
    request.maxBodyBytes = maxVoiceBodyBytes;
    pocketDownloaderLogger().info("Downloading voice '" + clean + "' for " + languageName + " from HuggingFace (" +
                                  fileName + ")...");
    const std::string description = clean + " voice prompt (" + languageName + ")";
    pocketDownloaderLogger().debug("Fetching " + description + " from " + request.url);
    const platform::net::HttpResponse response = DownloadUtils::sharedSession().get(request);
    // Any status outside 200 to 299 fails; a status of zero or below is reported as -1.
    if (response.statusCode < 200 || response.statusCode > 299) {
        throw AssetDownloader::Error::invalidResponse(description, response.statusCode > 0 ? response.statusCode : -1);
    }
    // An error page, a cut body or a voice that does not fit the model must not stand in for the
    // voice for good: it passes the checks of a file on disk first.
    PocketTtsVoiceData voiceData = PocketTtsConstantsLoader::voiceFromBytes(response.body, clean, layers);
    // Written only after voiceFromBytes accepted the body, and written atomically, so the path
    // holds either nothing or the whole validated file.
    platform::foundation::writeFileAtomically(localFile, response.body.data(), response.body.size());
    // Whole kilobytes by integer division: a 3,500,000-byte body logs 3417 KB.
    pocketDownloaderLogger().info("Downloaded voice '" + clean + "' (" + std::to_string(response.body.size() / 1024) +
                                  " KB)");
    return voiceData;
}

}  // namespace tessaro
