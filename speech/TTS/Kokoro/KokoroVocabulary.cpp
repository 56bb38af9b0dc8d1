/*
 * Loads Kokoro's phoneme-to-id map. getVocabulary returns the cached copy, or calls
 * loadVocabulary, which downloads vocab_index.json into the Kokoro folder when nothing is at that
 * path, reads it under a size cap, parses the JSON and turns the values of its "vocab" object into
 * 32-bit ids. The lock guards only vocabulary_ and isLoaded_: the fetch, read and parse run
 * outside it, and the finished map is swapped in whole, so a reader never sees a half-built map. A
 * load that throws leaves isLoaded_ false, so the next call tries again.
 */
#include "speech/TTS/Kokoro/KokoroVocabulary.h"

#include <cmath>
#include <optional>
#include <utility>

#include "platform/concurrency/CancellationError.h"
#include "platform/foundation/FileContents.h"
#include "platform/foundation/Json.h"
#include "speech/DownloadUtils.h"
#include "speech/ModelRegistry.h"
#include "speech/Repo.h"
#include "speech/Shared/AssetDownloader.h"
#include "speech/TTS/Kokoro/KokoroCacheFiles.h"
#include "speech/TTS/Kokoro/TTSError.h"
#include "speech/TTS/Kokoro/TtsModels.h"
#include "speech/TTS/Kokoro/TtsResourceDownloader.h"

namespace tessaro {

namespace fs = std::filesystem;
using platform::foundation::Json;

namespace {

constexpr const char* kokoroVocabularyFileName = "vocab_index.json";
// A vocabulary holds a few hundred entries; a file far larger is not one.
constexpr size_t maxKokoroVocabularyFileBytes = size_t{16} << 20;

// The id of an integer value, or nothing when it lies outside the 32-bit range.
std::optional<int32_t> integerId(const Json& value) {
    // Unsigned JSON integers are read in their own type, so the range check sees the true value;
    // for example 3000000000 fails in_range<int32_t> and yields nothing.
    if (value.is_number_unsigned()) {
        const uint64_t number = value.get<uint64_t>();
        if (!std::in_range<int32_t>(number)) return std::nullopt;
        return static_cast<int32_t>(number);
    }
    // Signed values: -7 passes, while -2147483649 is below the 32-bit minimum and yields nothing.
    const int64_t number = value.get<int64_t>();
    if (!std::in_range<int32_t>(number)) return std::nullopt;
    return static_cast<int32_t>(number);
}

// A number with a fraction, truncated toward zero, when the result fits 32 bits.
std::optional<int32_t> truncatedId(double number) {
    // NaN and the infinities have no integer value, and trunc would keep them as they are.
    if (!std::isfinite(number)) return std::nullopt;
    const double truncated = std::trunc(number);
    // The check runs before the cast because converting an out-of-range double to int32_t is
    // undefined; 2147483647.9 truncates to 2147483647 and passes, and -2147483649.5 fails.
    if (truncated < -2147483648.0 || truncated > 2147483647.0) return std::nullopt;
    return static_cast<int32_t>(truncated);
}

}  // namespace

// Function-local static: built on first call, and the language makes that first construction
// happen once even under concurrent calls.
KokoroVocabulary& KokoroVocabulary::shared() {
    static KokoroVocabulary instance;
    return instance;
}

KokoroVocabulary::KokoroVocabulary() : logger_("com.tessaro.tts", "KokoroVocabulary") {}

KokoroVocabulary::Vocabulary KokoroVocabulary::getVocabulary() {
    {
        std::lock_guard lock(mutex_);
        // Returns a copy under the lock, so the caller's map stays unchanged by a later reset or
        // reload.
        if (isLoaded_) return vocabulary_;
    }
    // Loading runs without the lock; two threads calling first may both load, and the second swap
    // installs an equal map.
    loadVocabulary();
    std::lock_guard lock(mutex_);
    return vocabulary_;
}

void KokoroVocabulary::resetForTesting() {
    std::lock_guard lock(mutex_);
    vocabulary_.clear();
    isLoaded_ = false;
}

void KokoroVocabulary::loadVocabulary() {
    const fs::path folder = TtsModels::kokoroDirectory();
    const fs::path file = folder / kokoroVocabularyFileName;
    // The download happens only when the path is absent; a file that is present but unreadable or
    // malformed is not fetched again and fails in the read or parse below.
    if (!kokoro::existsAnything(file)) {
        logger_.info("Vocabulary file not found in cache, downloading...");
        downloadVocabularyFile(folder);
    }

    std::string bytes;
    try {
        // Any exception from the read, whatever its cause, is reported as processingFailed along
        // with its text.
        bytes = platform::foundation::readFileContents(file, maxKokoroVocabularyFileBytes);
    } catch (const std::exception& error) {
        logger_.error("Failed to read vocabulary at " + file.string() + ": " + error.what());
        throw TTSError::processingFailed(std::string("Failed to read Kokoro vocabulary: ") + error.what());
    }

    // A parse error is swallowed and leaves document null, which fails the object check below;
    // malformed JSON and a non-object top level therefore give the same error.
    Json document;
    try {
        document = platform::foundation::readJson(bytes);
    } catch (const platform::foundation::JsonError&) {
    }
    if (!document.is_object()) {
        logger_.error("Unexpected vocabulary JSON structure");
        throw TTSError::processingFailed("Unexpected Kokoro vocabulary format");
    }
    const auto vocab = document.find("vocab");
    if (vocab == document.end() || !vocab->is_object()) {
        logger_.error("Missing 'vocab' key in vocabulary JSON");
        throw TTSError::processingFailed("Missing 'vocab' key in Kokoro vocabulary");
    }

    // Ids outside the 32-bit range are skipped on either path: the models take 32-bit ids.
    bool allIntegers = true;
    // allIntegers only changes the wording of the log line; the scan stops at the first value that
    // is not an integer.
    for (const auto& [token, value] : vocab->items()) {
        if (!value.is_number_integer()) {
            allIntegers = false;
            break;
        }
    }
    Vocabulary loaded;
    // Integers go through integerId and floats are truncated (12.7 gives 12, -3.9 gives -3);
    // strings, booleans, null, nested values and out-of-range ids are skipped without any error.
    for (const auto& [token, value] : vocab->items()) {
        std::optional<int32_t> id;
        if (value.is_number_integer()) {
            id = integerId(value);
        } else if (value.is_number_float()) {
            id = truncatedId(value.get<double>());
        }
        if (id) loaded.emplace(token, *id);
    }
    // The count is taken here because loaded is moved from below.
    const size_t count = loaded.size();
    {
        std::lock_guard lock(mutex_);
        vocabulary_ = std::move(loaded);
        isLoaded_ = true;
    }
    logger_.info("Loaded " + std::to_string(count) + " vocabulary entries from " +
                 (allIntegers ? "integer map" : "generic map"));
}

void KokoroVocabulary::downloadVocabularyFile(const fs::path& folder) {
    // The folder is created first, so the download has a place to write its destination file.
    platform::foundation::createDirectories(folder);
    const std::string remoteURL = ModelRegistry::resolveModel(Repo(Repo::kokoro).remotePath(), kokoroVocabularyFileName);
    try {
        AssetDownloader::ensure(
            {kokoroVocabularyFileName, remoteURL, folder / kokoroVocabularyFileName, true, TtsResourceDownloader::jsonTransfer()},
            DownloadUtils::sharedSession(), logger_);
    } catch (const platform::concurrency::CancellationError&) {
        // Cancellation passes through unchanged so callers can tell it apart from a failure; every
        // other exception becomes downloadFailed.
        throw;
    } catch (const std::exception& failure) {
        logger_.error(std::string("Failed to download vocabulary: ") + failure.what());
        throw TTSError::downloadFailed(std::string("Failed to obtain Kokoro vocabulary: ") + failure.what());
    }
}

}  // namespace tessaro
