/*
 * Fetches the single JSON files that Kokoro needs besides its models into the Kokoro cache folder.
 * Each name or voice id is checked before it becomes part of a path or a remote address, and a
 * file already on disk skips the fetch. A downloaded body is accepted only when it parses as a
 * JSON object or array. Lexicons go through AssetDownloader with jsonTransfer, while voice
 * embeddings are fetched directly with the shared HTTP session and written with the default
 * writer. Cancellation passes through unchanged; every other failure becomes
 * TTSError::modelNotFound.
 */
#include "speech/TTS/Kokoro/TtsResourceDownloader.h"

#include <algorithm>
#include <string_view>

#include "platform/concurrency/CancellationError.h"
#include "platform/foundation/FileContents.h"
#include "platform/foundation/Json.h"
#include "speech/DownloadUtils.h"
#include "speech/ModelRegistry.h"
#include "speech/Repo.h"
#include "speech/Shared/AppLogger.h"
#include "speech/TTS/Kokoro/KokoroCacheFiles.h"
#include "speech/TTS/Kokoro/TTSError.h"
#include "speech/TTS/Kokoro/TtsModels.h"

namespace tessaro {

namespace fs = std::filesystem;

namespace {

const AppLogger& downloaderLogger() {
    static const AppLogger logger("TtsResourceDownloader");
    return logger;
}

// Plain ASCII ranges, so letters outside ASCII are refused whatever the locale.
bool isAsciiAlphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// One file name that stays inside its folder: no separator, no "." or "..", nothing hidden.
void requireValidLexiconName(const std::string& name) {
    // A leading dot rules out ".", ".." and hidden names, and "/" and "\" are outside the allowed
    // set: "lexicon.v2.json" passes, while "../x" fails at its first character.
    const bool valid = !name.empty() && name.front() != '.' && std::all_of(name.begin(), name.end(), [](char c) {
        return isAsciiAlphanumeric(c) || c == '_' || c == '-' || c == '.';
    });
    if (!valid) throw TTSError::modelNotFound("Invalid lexicon file name \"" + name + "\"");
}

// An HTML error page answered with status 200 must not become an asset for good. The text is
// validated without building it, so a large lexicon costs no second copy in memory.
void requireJsonDocument(const std::vector<uint8_t>& body) {
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    // Leading white space is skipped so the first real character decides: "<html>" fails here
    // before the full parse runs.
    const size_t first = text.find_first_not_of(" \t\r\n");
    const bool container = first != std::string_view::npos && (text[first] == '{' || text[first] == '[');
    // Json::accept checks the whole text, so a truncated body such as {"a": fails even though it
    // starts with "{".
    if (!container || !platform::foundation::Json::accept(text)) {
        throw platform::foundation::JsonError("The downloaded body is not a JSON object or array");
    }
}

std::string kokoroRepository() { return Repo(Repo::kokoro).remotePath(); }

}  // namespace

void TtsResourceDownloader::requireValidVoiceId(const std::string& voice) {
    const bool valid = !voice.empty() && std::all_of(voice.begin(), voice.end(), [](char c) {
        return isAsciiAlphanumeric(c) || c == '_';
    });
    if (!valid) throw TTSError::modelNotFound("Invalid voice id \"" + voice + "\"");
}

AssetDownloader::TransferMode TtsResourceDownloader::jsonTransfer() {
    // Validation runs before the default writer, so an invalid body throws with nothing written.
    return AssetDownloader::TransferMode::data([](const std::vector<uint8_t>& body, const fs::path& destination) {
        requireJsonDocument(body);
        AssetDownloader::defaultDataWriter(body, destination);
    });
}

fs::path TtsResourceDownloader::ensureLexiconFile(const std::string& name) {
    requireValidLexiconName(name);
    const fs::path folder = TtsModels::kokoroDirectory();
    // The folder is created before the existence check, so the first call in a fresh cache sets it
    // up.
    platform::foundation::createDirectories(folder);
    const fs::path destination = folder / name;
    // An existing entry is returned without fetching or validating it again.
    if (kokoro::existsAnything(destination)) return destination;

    const std::string remoteURL = ModelRegistry::resolveModel(kokoroRepository(), name);
    // Cancellation passes through untouched; any other error, including a failed JSON check,
    // becomes modelNotFound carrying the name.
    try {
        return AssetDownloader::ensure({name, remoteURL, destination, true, jsonTransfer()},
                                       DownloadUtils::sharedSession(), downloaderLogger());
    } catch (const platform::concurrency::CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        throw TTSError::modelNotFound("Failed to download " + name + ": " + describeError(error));
    }
}

void TtsResourceDownloader::ensureVoiceEmbedding(const std::string& voice) {
    requireValidVoiceId(voice);
    const fs::path folder = TtsModels::kokoroDirectory() / "voices";
    platform::foundation::createDirectories(folder);
    const fs::path destination = folder / (voice + ".json");
    // An existing file is kept, so each voice is fetched once per cache.
    if (kokoro::existsAnything(destination)) return;

    // downloadVoiceEmbedding has already checked the body as JSON, so the plain writer is enough
    // here.
    const std::vector<uint8_t> body = downloadVoiceEmbedding(voice);
    AssetDownloader::defaultDataWriter(body, destination);
    downloaderLogger().info("Voice embedding cached: " + voice);
}

std::vector<uint8_t> TtsResourceDownloader::downloadVoiceEmbedding(const std::string& voice) {
    platform::net::HttpRequest request;
    // The remote path mirrors the local layout: voices/<voice>.json in the Kokoro repository.
    request.url = ModelRegistry::resolveModel(kokoroRepository(), "voices/" + voice + ".json");
    const std::string description = voice + " voice embedding JSON";
    downloaderLogger().debug("Fetching " + description + " from " + request.url);
    try {
        platform::net::HttpResponse response = DownloadUtils::sharedSession().get(request);
        // Any status outside 200–299, such as 404, is an error; a 200 response must still pass the
        // JSON check.
        if (response.statusCode < 200 || response.statusCode > 299) {
            throw AssetDownloader::Error::invalidResponse(description, response.statusCode);
        }
        requireJsonDocument(response.body);
        downloaderLogger().info("Downloaded voice embedding JSON for " + voice);
        // The body is moved out of the response, so a large embedding is not copied on return.
        return std::move(response.body);
    } catch (const platform::concurrency::CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        throw TTSError::modelNotFound("Voice embedding JSON unavailable for " + voice + ": " + describeError(error));
    }
}

}  // namespace tessaro
