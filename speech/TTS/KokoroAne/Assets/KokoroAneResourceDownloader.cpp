/*
 * Brings the Kokoro chain's files onto disk, each method first checking what is already there
 * before fetching anything. Model repositories and the shared G2P files come whole through
 * DownloadUtils. Voice packs and Mandarin assets come one at a time through fetchSingleFile, which
 * resolves a registry URL, checks the status, lets an optional check refuse the body and only then
 * writes it. The Mandarin methods differ in how they fail: the pinyin dictionaries throw, while
 * the jieba HMM and g2pW methods log and return nothing, yet still let cancellation through via
 * describeUnlessCancelled. Nothing is shared between calls except the logger.
 */
#include "speech/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/concurrency/CancellationError.h"
#include "platform/foundation/FileContents.h"
#include "platform/net/HttpSession.h"
#include "platform/system/UserFolders.h"
#include "platform/text/CharacterProperties.h"
#include "platform/text/Utf8.h"
#include "speech/ModelRegistry.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AssetDownloader.h"
#include "speech/TTS/KokoroAne/Assets/KokoroAneFiles.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.h"
#include "speech/TTS/KokoroAne/KokoroAneConstants.h"
#include "speech/TTS/KokoroAne/KokoroAneError.h"
#include "speech/TTS/KokoroAne/Pipeline/KokoroAneVoicePack.h"

namespace tessaro {

namespace fs = std::filesystem;

namespace {

using Constants = KokoroAneConstants;

// One logger for every method here, built on first use; a function-local static is initialised
// once even with concurrent callers.
const AppLogger& aneDownloaderLogger() {
    static const AppLogger logger("KokoroAneResourceDownloader");
    return logger;
}

// Suffix for each g2pW log line that ends in returning nothing.
constexpr const char* dictOnly = " \xE2\x80\x94 Mandarin G2P will run dict-only";
// A voice pack is 522240 bytes; anything much larger is not one and is not held in memory.
constexpr size_t maxVoicePackBodyBytes = size_t{1} << 20;
// Dictionary and HMM tables run to a few megabytes.
constexpr size_t maxMandarinAssetBodyBytes = size_t{256} << 20;

// One fetch: the registry repository and path to resolve, a label for logs and errors, where to
// write, and how large a body may be. Mandarin assets keep the default cap; voice packs lower it
// and log their own line, so they turn logsCached off.
struct SingleFile {
    std::string repository;
    std::string repositoryPath;
    std::string description;
    fs::path destination;
    size_t maxBodyBytes = maxMandarinAssetBodyBytes;
    bool logsCached = true;
    // Checks the body before it is written; throws to refuse it.
    std::function<void(const std::vector<uint8_t>& body)> checkBody = {};
};

// One plain GET, its status checked, the body written atomically. Returns the body's size.
size_t fetchSingleFile(const SingleFile& file) {
    platform::net::HttpRequest request;
    // ModelRegistry turns the repository and path into the URL; the size cap travels with the
    // request.
    request.url = ModelRegistry::resolveModel(file.repository, file.repositoryPath);
    request.maxBodyBytes = file.maxBodyBytes;
    aneDownloaderLogger().debug("Fetching " + file.description + " from " + request.url);
    const platform::net::HttpResponse response = DownloadUtils::sharedSession().get(request);
    // A 404 page, for example, throws here before it is checked or written.
    if (response.statusCode < 200 || response.statusCode > 299) {
        throw AssetDownloader::Error::invalidResponse(file.description, response.statusCode);
    }
    // The check runs before the write, so a body it refuses never replaces anything at the
    // destination; with no check the body is written unseen.
    if (file.checkBody) file.checkBody(response.body);
    AssetDownloader::defaultDataWriter(response.body, file.destination);
    if (file.logsCached) {
        aneDownloaderLogger().info("Cached " + file.description + " (" + std::to_string(response.body.size() / 1024) +
                                " KB)");
    }
    // Size in bytes; the voice pack caller logs it in KB itself.
    return response.body.size();
}

void createFolderIfMissing(const fs::path& folder) {
    // Only calls the create step when nothing stands at the path; a file standing there also
    // counts as present and is left alone.
    if (!kokoroAne::isPresent(folder)) platform::foundation::createDirectories(folder);
}

// Letters and numbers of any script with the marks that follow them, and "_": nothing that could
// lead a path elsewhere. A mark after a dropped scalar is dropped too, so none starts the name.
std::string cleanedVoiceName(const std::string& name) {
    // For "af_bella" every scalar is kept; for "../x/y" the dots and slashes drop and "xy"
    // remains. An accent after "e" survives, but one right after "_" or after a dropped "/" does
    // not.
    std::string cleaned;
    // True when the last scalar was a kept letter or number, so a following mark may attach to it;
    // "_" clears it.
    bool follows = false;
    for (size_t i = 0; i < name.size();) {
        // nextScalar moves i past the scalar it decodes, which is why the loop has no increment.
        const char32_t scalar = platform::text::nextScalar(name, i);
        const auto category = platform::text::generalCategory(scalar);
        const bool isBase = scalar == U'_' || ((platform::text::isLetter(category) ||
                                                platform::text::isNumber(category)) &&
                                               scalar != platform::text::replacementCharacter);
        const bool isKept = isBase || (follows && platform::text::isMark(category));
        if (isKept) platform::text::appendUtf8(cleaned, scalar);
        follows = isKept && scalar != U'_';
    }
    return cleaned;
}

// The error's description for a log line, letting cancellation through.
std::string describeUnlessCancelled(const std::exception_ptr& error) {
    try {
        // Rethrowing is the way to match an exception_ptr against a type. Cancellation is thrown
        // again so the catch-all blocks in the Mandarin methods below, which turn every other
        // failure into a logged nothing, do not swallow a cancel.
        std::rethrow_exception(error);
    } catch (const platform::concurrency::CancellationError&) {
        throw;
    } catch (...) {
        return describeError(error);
    }
}

}  // namespace

fs::path KokoroAneResourceDownloader::defaultModelsDirectory() {
    // Only the parent cache folder is created here; the Models folder itself is not.
    const fs::path cache = platform::system::homeDirectory() / ".cache" / "tessaro";
    createFolderIfMissing(cache);
    return cache / modelsSubdirectory;
}

fs::path KokoroAneResourceDownloader::ensureModels(KokoroAneVariant variant, const std::optional<fs::path>& directory,
                                                   const DownloadUtils::ProgressHandler& progressHandler) {
    const fs::path root = directory ? *directory : defaultModelsDirectory();
    const fs::path repoFolder = root / variant.repo().folderName();
    // Stops at the first required name that is missing; one missing file is enough to request the
    // whole repository again.
    bool complete = true;
    for (const std::string& name : variant.requiredModels()) {
        if (!kokoroAne::isPresent(repoFolder / name)) {
            complete = false;
            break;
        }
    }
    if (complete) {
        aneDownloaderLogger().info("Tolvrak Kokoro models (" + variant.rawValue() + ") found in cache at " +
                                repoFolder.string());
        return repoFolder;
    }
    aneDownloaderLogger().info("Downloading Tolvrak Kokoro models (" + variant.rawValue() + ") from HuggingFace...");
    // No subset is named, and the folder is returned without checking the files again afterwards.
    DownloadUtils::downloadRepo(variant.repo(), root, std::nullopt, progressHandler);
    return repoFolder;
}

fs::path KokoroAneResourceDownloader::ensureMandarinG2P(const fs::path& repoDirectory,
                                                        const DownloadUtils::ProgressHandler&) {
    const fs::path folder = repoDirectory / Constants::g2pSubdir;
    createFolderIfMissing(folder);
    using Parse = void (*)(std::string_view);
    // Each entry pairs the local file name, the remote name and a parser; the captureless lambdas
    // convert to the plain function pointer Parse.
    const std::tuple<const char*, const char*, Parse> files[] = {
        {Constants::g2pPinyinPhrasesFile, Constants::g2pPinyinPhrasesRemoteFile,
         [](std::string_view data) { MandarinPinyinDict::parsePhrases(data); }},
        {Constants::g2pPinyinSingleFile, Constants::g2pPinyinSingleRemoteFile,
         [](std::string_view data) { MandarinPinyinDict::parseSingles(data); }},
    };
    for (const auto& [local, remote, parseBody] : files) {
        // A file already on disk is taken as it is, without parsing; only fresh downloads are
        // checked.
        if (kokoroAne::isPresent(folder / local)) continue;
        // The check captures these plain copies instead of the loop's structured bindings.
        const std::string name = local;
        const Parse parse = parseBody;
        aneDownloaderLogger().info(std::string("Downloading Mandarin G2P asset '") + local + "' from " +
                                Constants::g2pRemoteRepo + "/" + Constants::g2pRemoteSubdir + "/...");
        fetchSingleFile({.repository = Constants::g2pRemoteRepo,
                         .repositoryPath = std::string(Constants::g2pRemoteSubdir) + "/" + remote,
                         .description = std::string("Mandarin G2P asset ") + local,
                         .destination = folder / local,
                         // A cut body kept here would fail every later Mandarin request.
                         .checkBody = [parse, name](const std::vector<uint8_t>& body) {
                             try {
                                 // Parsing the whole body is the test and its result is thrown
                                 // away. A LoadError becomes downloadFailed naming the file; any
                                 // other exception from the parser passes through unchanged.
                                 parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
                             } catch (const MandarinPinyinDict::LoadError& error) {
                                 throw KokoroAneError::downloadFailed("Mandarin G2P asset " + name +
                                                                      " does not parse: " + error.what());
                             }
                         }});
    }
    // Returned also when both files were already present; a failing fetch throws before this.
    return folder;
}

std::optional<fs::path> KokoroAneResourceDownloader::ensureMandarinJiebaHmm(const fs::path& repoDirectory) {
    const fs::path folder = repoDirectory / Constants::g2pSubdir;
    try {
        // Any failure here, except cancellation, is logged and turned into nothing instead of an
        // exception.
        createFolderIfMissing(folder);
    } catch (...) {
        aneDownloaderLogger().warning("Could not create jieba HMM cache dir: " +
                                   describeUnlessCancelled(std::current_exception()));
        return std::nullopt;
    }
    const std::pair<const char*, const char*> files[] = {
        {Constants::jiebaHmmStartFile, Constants::jiebaHmmStartRemoteFile},
        {Constants::jiebaHmmTransFile, Constants::jiebaHmmTransRemoteFile},
        {Constants::jiebaHmmEmitFile, Constants::jiebaHmmEmitRemoteFile},
    };
    for (const auto& [local, remote] : files) {
        // Files fetched earlier in the list stay on disk when a later one fails, so the next call
        // only fetches what is still missing.
        if (kokoroAne::isPresent(folder / local)) continue;
        aneDownloaderLogger().info(std::string("Downloading jieba HMM asset '") + local + "' from " +
                                Constants::g2pRemoteRepo + "/" + Constants::g2pRemoteSubdir + "/...");
        try {
            // No body check: the tables are written as received, up to the default Mandarin cap.
            fetchSingleFile({.repository = Constants::g2pRemoteRepo,
                             .repositoryPath = std::string(Constants::g2pRemoteSubdir) + "/" + remote,
                             .description = std::string("jieba HMM asset ") + local,
                             .destination = folder / local});
        } catch (...) {
            aneDownloaderLogger().warning(std::string("Jieba HMM asset '") + local + "' unavailable (" +
                                       describeUnlessCancelled(std::current_exception()) +
                                       "); HMM segmentation disabled.");
            return std::nullopt;
        }
    }
    return folder;
}

std::optional<fs::path> KokoroAneResourceDownloader::ensureMandarinG2pw(const fs::path& repoDirectory) {
    const fs::path folder = repoDirectory / Constants::g2pwSubdir;
    try {
        createFolderIfMissing(folder);
    } catch (...) {
        aneDownloaderLogger().info("g2pW assets unavailable (could not create cache dir: " +
                                describeUnlessCancelled(std::current_exception()) + ")");
        return std::nullopt;
    }
    // Only these two text files are downloaded; the compiled model bundle is never fetched here,
    // only looked for.
    const std::pair<const char*, const char*> files[] = {
        {Constants::g2pwVocabFile, Constants::g2pwVocabRemoteFile},
        {Constants::g2pwPolyphonicCharsFile, Constants::g2pwPolyphonicCharsRemoteFile},
    };
    for (const auto& [local, remote] : files) {
        if (kokoroAne::isPresent(folder / local)) continue;
        try {
            fetchSingleFile({.repository = Constants::g2pRemoteRepo,
                             .repositoryPath = std::string(Constants::g2pwRemoteSubdir) + "/" + remote,
                             .description = std::string("Mandarin g2pW asset ") + local,
                             .destination = folder / local});
        } catch (...) {
            aneDownloaderLogger().info(std::string("g2pW asset '") + local + "' unavailable (" +
                                    describeUnlessCancelled(std::current_exception()) + ")" + dictOnly);
            return std::nullopt;
        }
    }
    const fs::path bundle = folder / Constants::g2pwModelBundle;
    // Nothing is returned even when both text files are present.
    if (!kokoroAne::isPresent(bundle)) {
        aneDownloaderLogger().info("g2pW CoreML bundle missing at " + bundle.string() + dictOnly);
        return std::nullopt;
    }
    return folder;
}

void KokoroAneResourceDownloader::ensureG2PAssets(const std::optional<fs::path>& directory,
                                                  const DownloadUtils::ProgressHandler& progressHandler) {
    const fs::path root = directory ? *directory : defaultModelsDirectory();
    // Always the kokoro repository's folder, whatever variant the models use.
    const fs::path folder = root / Repo(Repo::kokoro).folderName();
    bool complete = true;
    // The && stops testing once one file is missing, though the loop still runs over the remaining
    // names.
    for (const std::string& name : ModelNames::G2P::requiredModels) complete = complete && kokoroAne::isPresent(folder / name);
    if (complete) return;
    aneDownloaderLogger().info("Downloading shared kokoro G2P assets from HuggingFace...");
    // Downloads the kokoro repository passing "g2p-only" where ensureModels passes nothing.
    DownloadUtils::downloadRepo(Repo::kokoro, root, std::string("g2p-only"), progressHandler);
}

fs::path KokoroAneResourceDownloader::ensureVoicePack(const std::string& name, const fs::path& repoDirectory,
                                                      KokoroAneVariant variant) {
    // Cleaning comes first so the name can never add a path step; "../x" becomes "x", while "../"
    // alone leaves nothing and throws.
    const std::string cleaned = cleanedVoiceName(name);
    if (cleaned.empty()) throw KokoroAneError::downloadFailed("Invalid voice name: " + name);
    // For example "af_bella" becomes "voices/af_bella.bin" for a variant using the voices folder,
    // else "af_bella.bin".
    const std::string filePath = (variant.useVoicesSubdir() ? "voices/" : "") + cleaned + ".bin";
    const fs::path destination = repoDirectory / filePath;
    // A pack already on disk is returned without decoding it.
    if (kokoroAne::isPresent(destination)) return destination;
    createFolderIfMissing(destination.parent_path());

    aneDownloaderLogger().info("Downloading voice pack '" + cleaned + "' (" + variant.rawValue() + ") from HuggingFace...");
    const Repo repo = variant.repo();
    // The remote path is the repository's sub path, "/", then the same relative file path used on
    // disk.
    const size_t bodyBytes =
        fetchSingleFile({.repository = repo.remotePath(),
                         .repositoryPath = repo.subPath().value_or("") + "/" + filePath,
                         .description = cleaned + " voice pack",
                         .destination = destination,
                         .maxBodyBytes = maxVoicePackBodyBytes,
                         .logsCached = false,
                         // An error page, a cut body or one holding values that are not numbers
                         // must not stand in for the voice for good.
                         .checkBody = [&destination](const std::vector<uint8_t>& body) {
                             // decode throws for a body that is no voice pack, and the throw stops
                             // fetchSingleFile before it writes; capturing destination by
                             // reference holds because the check runs inside this call.
                             KokoroAneVoicePack::decode(body, destination);
                         }});
    aneDownloaderLogger().info("Downloaded voice pack '" + cleaned + "' (" + std::to_string(bodyBytes / 1024) + " KB)");
    return destination;
}

}  // namespace tessaro
