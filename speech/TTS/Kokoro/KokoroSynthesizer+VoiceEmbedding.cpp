/*
 * Finds the style vector for a voice and phoneme count. Candidate JSON files are tried in order,
 * and the first that exists is parsed and kept per voice. A vector is then picked from that
 * payload by phoneme count and kept per voice and count. If the requested voice yields nothing,
 * the recommended voice is tried once. The result must match the expected dimension, and its L2
 * norm is logged. Both caches live in one static store whose mutex is held only around map access,
 * so file reading and parsing run unlocked.
 */
#include "speech/TTS/Kokoro/KokoroSynthesizer+VoiceEmbedding.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/foundation/FileContents.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/TextFormat.h"
#include "platform/ml/MultiArray.h"
#include "speech/Shared/Error.h"
#include "speech/TTS/Kokoro/KokoroCacheFiles.h"
#include "speech/TTS/Kokoro/KokoroModelCache.h"
#include "speech/TTS/Kokoro/TTSError.h"
#include "speech/TTS/Kokoro/TtsConstants.h"
#include "speech/TTS/Kokoro/TtsModels.h"
#include "speech/TTS/Kokoro/TtsResourceDownloader.h"

namespace tessaro {

namespace fs = std::filesystem;
using platform::foundation::Json;
using VoicePayload = KokoroSynthesizer::VoiceEmbeddingPayload;
using VoiceCacheKey = KokoroSynthesizer::VoiceEmbeddingCacheKey;

namespace {

// A voice file is 510 rows of 256 numbers at most, a few megabytes of text.
constexpr size_t maxVoiceFileBytes = size_t{32} << 20;
const std::string fallbackVoice(TtsConstants::recommendedVoice);

// The parsed files and the chosen vectors; the lock is held only while a map is read or written.
struct VoiceEmbeddingStore {
    // File reads and parsing happen outside this lock, so two threads can read and parse the same
    // voice at the same time.
    std::mutex voiceEmbeddingLock;
    std::unordered_map<std::string, VoicePayload> voiceEmbeddingPayloads;
    std::unordered_map<VoiceCacheKey, std::vector<float>> voiceEmbeddingVectors;
};

VoiceEmbeddingStore& voiceEmbeddingStore() {
    static VoiceEmbeddingStore store;
    return store;
}

// An array of numbers only (an empty one too), each rounded to a float.
std::optional<std::vector<float>> parseArray(const Json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<float> vector;
    vector.reserve(value.size());
    for (const Json& element : value) {
        if (!element.is_number()) return std::nullopt;
        const double number = element.get<double>();
        // Beyond the float range the value becomes an infinity of its sign, as a rounding would.
        constexpr float infinity = std::numeric_limits<float>::infinity();
        vector.push_back(std::fabs(number) > std::numeric_limits<float>::max() ? (number > 0 ? infinity : -infinity)
                                                                               : static_cast<float>(number));
    }
    return vector;
}

// A decimal integer key: an optional "+" or "-", then digits only, within the range of an int.
std::optional<int64_t> phonemeCountKey(const std::string& key) {
    std::string_view digits = key;
    bool negative = false;
    // The sign is stripped here, so the digit loop and from_chars see digits only: "+12" gives 12
    // and "-3" gives -3, while "", "-" and "1.5" give nothing.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars reports an error for values beyond the int64 range, so those keys are skipped and
    // not wrapped.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return negative ? -value : value;
}

// The payload and whether this call read it from disk.
std::pair<VoicePayload, bool> lookUpPayload(const std::string& voice, const std::vector<fs::path>& candidates) {
    VoiceEmbeddingStore& store = voiceEmbeddingStore();
    {
        std::lock_guard lock(store.voiceEmbeddingLock);
        const auto found = store.voiceEmbeddingPayloads.find(voice);
        if (found != store.voiceEmbeddingPayloads.end()) return {found->second, false};
    }
    for (const fs::path& candidate : candidates) {
        if (!kokoro::existsAnything(candidate)) continue;
        VoicePayload payload{
            candidate, std::make_shared<const Json>(platform::foundation::readJsonFile(candidate, maxVoiceFileBytes))};
        // The lock is taken only after reading, so concurrent readers may both store, and
        // insert_or_assign keeps whichever arrives last.
        std::lock_guard lock(store.voiceEmbeddingLock);
        store.voiceEmbeddingPayloads.insert_or_assign(voice, payload);
        return {std::move(payload), true};
    }
    std::string checked;
    for (const fs::path& candidate : candidates) checked += (checked.empty() ? "" : ", ") + candidate.string();
    throw TTSError::modelNotFound("Voice embedding unavailable for " + voice + "; checked paths: " + checked);
}

struct ChosenVector {
    std::vector<float> vector;
    bool wasReadFromDisk = false;
};

// One voice's vector for the count, or nothing after logging why; `lackedFile` is set when the
// voice's file held no usable vector.
std::optional<ChosenVector> chooseVector(const std::string& voice, int phonemeCount, const fs::path& cwd,
                                         const fs::path& voicesDir, std::optional<fs::path>& lackedFile) {
    // Load errors are logged and turned into nothing so the caller can fall back to another voice,
    // but non-finite values throw and stop the fallback.
    const AppLogger& logger = KokoroSynthesizer::logger();
    std::pair<VoicePayload, bool> payload;
    try {
        payload = lookUpPayload(voice, KokoroSynthesizer::candidateVoiceEmbeddingURLs(voice, cwd, voicesDir));
    } catch (const std::exception& error) {
        logger.warning("Failed to load voice embedding for " + voice + ": " + describeError(error));
        return std::nullopt;
    }
    VoiceEmbeddingStore& store = voiceEmbeddingStore();
    // The phoneme count is part of the key because parseVoiceEmbeddingVector can pick a different
    // array for each count.
    const VoiceCacheKey key{voice, phonemeCount};
    {
        std::lock_guard lock(store.voiceEmbeddingLock);
        const auto found = store.voiceEmbeddingVectors.find(key);
        // A cache hit reports wasReadFromDisk as false, whatever the payload lookup did.
        if (found != store.voiceEmbeddingVectors.end()) return ChosenVector{found->second, false};
    }
    std::optional<std::vector<float>> vector =
        KokoroSynthesizer::parseVoiceEmbeddingVector(*payload.first.json, voice, phonemeCount);
    if (!vector) {
        logger.warning("Voice embedding payload lacked usable vector for " + voice + " at " +
                       payload.first.sourceURL.string());
        // Records which file lacked a vector so the final error can name it instead of a guessed
        // path.
        lackedFile = payload.first.sourceURL;
        return std::nullopt;
    }
    // A style vector beyond the float range is no voice at all: refused, not replaced by another voice.
    if (!std::all_of(vector->begin(), vector->end(), [](float value) { return std::isfinite(value); })) {
        throw TTSError::corruptedModel("voice embedding " + payload.first.sourceURL.string() +
                                       " (a value beyond the float range)");
    }
    {
        std::lock_guard lock(store.voiceEmbeddingLock);
        store.voiceEmbeddingVectors.insert_or_assign(key, *vector);
    }
    // The flag is true only when this call read the file from disk, not when the payload was
    // already cached and only the vector was newly parsed.
    return ChosenVector{std::move(*vector), payload.second};
}

}  // namespace

std::vector<fs::path> KokoroSynthesizer::candidateVoiceEmbeddingURLs(const std::string& voice, const fs::path& cwd,
                                                                     const fs::path& voicesDir) {
    // The voice id is validated before any path is built from it.
    TtsResourceDownloader::requireValidVoiceId(voice);
    const std::string fileName = voice + ".json";
    // The order matters because lookUpPayload takes the first path that exists: voice "x" tries
    // cwd/voices/x.json, then cwd/x.json, then voicesDir/x.json.
    return {cwd / "voices" / fileName, cwd / fileName, voicesDir / fileName};
}

KokoroSynthesizer::VoiceEmbeddingPayload KokoroSynthesizer::cachedVoiceEmbeddingPayload(
    const std::string& voice, const std::vector<fs::path>& candidates) {
    return lookUpPayload(voice, candidates).first;
}

// Precedence: a top-level array, then an "embedding" key, then a key equal to the voice id, then
// numeric keys, and finally any array-valued entry. For numeric keys "10", "20" and "50", count 20
// picks "20", count 35 also picks "20", and count 5 falls through to the first array in iteration
// order.
std::optional<std::vector<float>> KokoroSynthesizer::parseVoiceEmbeddingVector(const Json& json,
                                                                               const std::string& voiceID,
                                                                               int phonemeCount) {
    if (auto vector = parseArray(json)) return vector;
    if (!json.is_object()) return std::nullopt;
    for (const std::string& key : {std::string("embedding"), voiceID}) {
        const auto found = json.find(key);
        if (found == json.end()) continue;
        if (auto vector = parseArray(*found)) return vector;
    }

    std::vector<std::pair<int64_t, std::vector<float>>> counted;
    for (const auto& [key, value] : json.items()) {
        const std::optional<int64_t> count = phonemeCountKey(key);
        if (!count) continue;
        if (auto vector = parseArray(value)) counted.emplace_back(*count, std::move(*vector));
    }
    // A stable sort keeps equal counts such as "7" and "+7" in iteration order, so an exact match
    // takes the earlier one.
    std::stable_sort(counted.begin(), counted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& entry : counted) {
        if (entry.first == phonemeCount) return std::move(entry.second);
    }
    // Walking backward finds the largest count that does not exceed phonemeCount.
    for (auto entry = counted.rbegin(); entry != counted.rend(); ++entry) {
        if (entry->first <= phonemeCount) return std::move(entry->second);
    }

    // Last resort: this may return an array whose numeric key is above phonemeCount.
    for (const auto& item : json.items()) {
        if (auto vector = parseArray(item.value())) return vector;
    }
    return std::nullopt;
}

KokoroSynthesizer::VoiceEmbeddingData KokoroSynthesizer::fetchVoiceEmbeddingData(const std::string& voice,
                                                                                 int phonemeCount,
                                                                                 int expectedDimension) {
    const fs::path voicesDir = TtsModels::kokoroDirectory() / "voices";
    // The voices folder is created first; it is the third candidate location.
    platform::foundation::createDirectories(voicesDir);
    const fs::path cwd = fs::current_path();

    std::vector<std::string> attempted{voice};
    std::optional<fs::path> lackedFile;
    std::optional<ChosenVector> chosen = chooseVector(voice, phonemeCount, cwd, voicesDir, lackedFile);
    // The fallback runs only when the request wasn't already the fallback voice, so the same voice
    // is never tried twice.
    if (!chosen && voice != fallbackVoice) {
        logger().warning("Voice embedding for " + voice + " not found; falling back to " + fallbackVoice);
        attempted.push_back(fallbackVoice);
        // Cleared so that an error names the fallback's file and not the first voice's.
        lackedFile.reset();
        chosen = chooseVector(fallbackVoice, phonemeCount, cwd, voicesDir, lackedFile);
    }
    if (!chosen) {
        const std::string& last = attempted.back();
        std::string voices;
        for (const std::string& name : attempted) voices += (voices.empty() ? "" : ", ") + name;
        // Without a recorded lacking file, the message names the first candidate path of the last
        // voice tried.
        const fs::path checked = lackedFile ? *lackedFile : cwd / "voices" / (last + ".json");
        throw TTSError::modelNotFound("Voice embedding unavailable for " + voices + "; checked " + checked.string());
    }

    // The last voice attempted is the one that supplied the vector, which is the fallback voice if
    // the first lookup failed.
    const std::string& used = attempted.back();
    const std::vector<float>& vector = chosen->vector;
    if (static_cast<int64_t>(vector.size()) != expectedDimension) {
        throw TTSError::modelNotFound("Voice embedding for " + used + " has unexpected length (expected " +
                                      std::to_string(expectedDimension) + ", got " + std::to_string(vector.size()) +
                                      ")");
    }
    // Squares are summed in float and the root is taken in double: [3, 4] gives 25 and
    // l2norm=5.000.
    float sumOfSquares = 0;
    for (const float value : vector) sumOfSquares += value * value;
    const auto l2Norm = static_cast<float>(std::sqrt(static_cast<double>(sumOfSquares)));
    const std::string detail = used + ", dim=" + std::to_string(expectedDimension) +
                               ", l2norm=" + platform::foundation::formatC("%.3f", static_cast<double>(l2Norm));
    // Logs at info only on a real disk read, and at debug for cached reuse.
    if (chosen->wasReadFromDisk) {
        logger().info("Loaded voice embedding: " + detail);
    } else {
        logger().debug("Reusing cached voice embedding: " + detail);
    }
    return {used, vector, l2Norm};
}

// Each distinct count is fetched once, in ascending order, and any failure throws and discards the
// partly built map.
std::map<int, KokoroSynthesizer::VoiceEmbeddingData> KokoroSynthesizer::prepareVoiceEmbeddingCache(
    const std::string& voice, const std::set<int>& phonemeCounts, int embeddingDimension) {
    std::map<int, VoiceEmbeddingData> prepared;
    for (const int count : phonemeCounts) {
        prepared.emplace(count, fetchVoiceEmbeddingData(voice, count, embeddingDimension));
    }
    return prepared;
}

platform::ml::MultiArray KokoroSynthesizer::loadVoiceEmbedding(const std::string& voice, int phonemeCount) {
    // The width comes from the model cache, so this needs a bound model cache; after the dimension
    // check the array shape is [1, width] in float32.
    const int width = requireModelCache()->referenceEmbeddingDimension();
    const VoiceEmbeddingData data = fetchVoiceEmbeddingData(voice, phonemeCount, width);
    platform::ml::MultiArray array({1, static_cast<int64_t>(data.vector.size())},
                                   platform::ml::MultiArrayDataType::float32);
    std::copy(data.vector.begin(), data.vector.end(), array.data<float>());
    return array;
}

// Reports only whether the voice's file has been parsed, not whether a vector was chosen for any
// count.
bool KokoroSynthesizer::isVoiceEmbeddingLoaded(const std::string& voice) {
    VoiceEmbeddingStore& store = voiceEmbeddingStore();
    std::lock_guard lock(store.voiceEmbeddingLock);
    return store.voiceEmbeddingPayloads.contains(voice);
}

void KokoroSynthesizer::resetVoiceEmbeddingCachesForTesting() {
    VoiceEmbeddingStore& store = voiceEmbeddingStore();
    // Both maps are cleared under one lock hold, so no reader sees one cleared without the other.
    std::lock_guard lock(store.voiceEmbeddingLock);
    store.voiceEmbeddingPayloads.clear();
    store.voiceEmbeddingVectors.clear();
}

}  // namespace tessaro
