/*
 * Loads the pronunciation lexicon from a JSON file holding two word-to-token maps, drops every
 * phoneme token not in the caller's allowed set, and publishes both maps as shared immutable
 * snapshots. State changes only in loadFromCache, which runs under mutex_ inside ensureLoaded.
 * lexicons() hands out the current pointers and metrics() sums sizes over them under the same
 * lock. Before any successful load, both pointers refer to one shared empty map, so readers never
 * get null.
 */
#include "speech/TTS/Kokoro/KokoroSynthesizer+LexiconCache.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include "platform/foundation/Json.h"
#include "speech/TTS/Kokoro/KokoroCacheFiles.h"
#include "speech/TTS/Kokoro/TTSError.h"

namespace tessaro {

namespace fs = std::filesystem;
using platform::foundation::Json;
using WordMap = KokoroSynthesizer::LexiconCache::WordMap;

namespace {

constexpr const char* lexiconCacheFileName = "us_lexicon_cache.json";

// A function-local static built on first call and shared by every cache; returning a reference
// avoids a reference-count change until a member copies it.
const std::shared_ptr<const WordMap>& emptyWordMap() {
    static const auto empty = std::make_shared<const WordMap>();
    return empty;
}

// UTF-16 code units of well-formed UTF-8: one per scalar, two for a scalar above U+FFFF (the
// only ones written with four bytes).
size_t utf16Length(std::string_view text) {
    // Continuation bytes (0x80–0xBF) add nothing, and lead bytes from 0xF0 add a second unit. For
    // example, "ab" is 2 units, "é" (two bytes) is 1, and a four-byte scalar is 2.
    size_t units = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80) ++units;
        if (byte >= 0xF0) ++units;
    }
    return units;
}

// A word whose tokens are all disallowed stays in the map with an empty token list; it is not
// removed.
WordMap filteredToAllowedTokens(WordMap words, const std::set<std::string>& allowedTokens) {
    for (auto& [word, tokens] : words) {
        std::erase_if(tokens, [&](const std::string& token) { return !allowedTokens.contains(token); });
    }
    return words;
}

}  // namespace

// The key names are the ones from_json requires, so a written payload reads back.
void to_json(Json& json, const KokoroSynthesizer::LexiconCache::CachePayload& payload) {
    json = Json{{"lower", payload.lower}, {"caseSensitive", payload.caseSensitive}};
}

void from_json(const Json& json, KokoroSynthesizer::LexiconCache::CachePayload& payload) {
    payload.lower = platform::foundation::decodeRequired<WordMap>(json, "lower");
    payload.caseSensitive = platform::foundation::decodeRequired<WordMap>(json, "caseSensitive");
}

KokoroSynthesizer::LexiconCache::LexiconCache()
    : wordToPhonemes_(emptyWordMap()), caseSensitiveWordToPhonemes_(emptyWordMap()) {}

void KokoroSynthesizer::LexiconCache::ensureLoaded(const fs::path& kokoroDirectory,
                                                   const std::set<std::string>& allowedTokens) {
    // The lock covers the whole file read, so concurrent callers wait and then see the loaded
    // maps.
    std::lock_guard lock(mutex_);
    // A file without case-sensitive entries is read again each time, as it always was.
    if (isLoaded_ && !caseSensitiveWordToPhonemes_->empty()) return;
    // A missing file, a parse or decode failure, and an empty filtered "lower" map all end in this
    // same error.
    if (!loadFromCache(kokoroDirectory / lexiconCacheFileName, allowedTokens)) {
        throw TTSError::processingFailed("Missing lexicon cache (expected us_lexicon_cache.json)");
    }
}

KokoroSynthesizer::LexiconCache::Lexicons KokoroSynthesizer::LexiconCache::lexicons() const {
    std::lock_guard lock(mutex_);
    // Copies the two shared_ptrs, so the caller's maps stay alive even if a later load replaces
    // the members.
    return {wordToPhonemes_, caseSensitiveWordToPhonemes_};
}

KokoroSynthesizer::LexiconCache::Metrics KokoroSynthesizer::LexiconCache::metrics() const {
    std::lock_guard lock(mutex_);
    size_t entries = 0;
    size_t tokens = 0;
    size_t bytes = 0;
    // Worked example: one entry "hi" → {"h", "aɪ"} gives 1 entry, 2 tokens, and 2 + 1 + 2 = 5
    // units.
    for (const WordMap* words : {wordToPhonemes_.get(), caseSensitiveWordToPhonemes_.get()}) {
        entries += words->size();
        for (const auto& [word, phonemes] : *words) {
            tokens += phonemes.size();
            bytes += utf16Length(word);
            for (const auto& phoneme : phonemes) bytes += utf16Length(phoneme);
        }
    }
    // The sums are size_t; each is capped at INT_MAX before it is narrowed to int.
    const auto clamped = [](size_t value) {
        return static_cast<int>(std::min<size_t>(value, static_cast<size_t>(std::numeric_limits<int>::max())));
    };
    return {clamped(entries), clamped(tokens), clamped(bytes)};
}

bool KokoroSynthesizer::LexiconCache::loadFromCache(const fs::path& file, const std::set<std::string>& allowedTokens) {
    // A missing file returns quietly; only a read or decode failure is logged.
    if (!kokoro::existsAnything(file)) return false;
    CachePayload payload;
    try {
        // The file read and the decode share one try, so a std::exception from either lands in the
        // catch.
        payload = platform::foundation::readJsonFile(file).get<CachePayload>();
    } catch (const std::exception& error) {
        KokoroSynthesizer::logger().warning(std::string("Failed to load lexicon cache: ") + error.what());
        // A bad file also discards any lexicon loaded earlier and marks the cache unloaded.
        wordToPhonemes_ = emptyWordMap();
        caseSensitiveWordToPhonemes_ = emptyWordMap();
        isLoaded_ = false;
        return false;
    }
    WordMap lower = filteredToAllowedTokens(std::move(payload.lower), allowedTokens);
    // An empty filtered "lower" map fails the load but, unlike the catch, leaves any earlier maps
    // in place.
    if (lower.empty()) return false;
    // The count is taken before lower is moved into the shared map.
    const size_t count = lower.size();
    wordToPhonemes_ = std::make_shared<const WordMap>(std::move(lower));
    caseSensitiveWordToPhonemes_ =
        std::make_shared<const WordMap>(filteredToAllowedTokens(std::move(payload.caseSensitive), allowedTokens));
    isLoaded_ = true;
    KokoroSynthesizer::logger().info("Loaded lexicon cache: " + std::to_string(count) + " entries");
    return true;
}

}  // namespace tessaro
