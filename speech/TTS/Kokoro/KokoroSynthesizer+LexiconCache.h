#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/foundation/JsonFwd.h"
#include "speech/TTS/Kokoro/KokoroSynthesizer.h"

namespace tessaro {

// The pronunciation lexicon of "us_lexicon_cache.json", loaded once and kept with only the
// phoneme tokens the caller allows. Any thread; operations run one at a time, a load included.
class KokoroSynthesizer::LexiconCache {
public:
    using WordMap = std::unordered_map<std::string, std::vector<std::string>>;

    // The file's top level: "lower" (lower-cased words) and "caseSensitive", both required.
    struct CachePayload {
        WordMap lower;
        WordMap caseSensitive;
        bool operator==(const CachePayload&) const = default;
    };

    struct Metrics {
        int entryCount = 0;
        int tokenCount = 0;
        int estimatedBytes = 0;  // words and tokens counted in UTF-16 code units
        bool operator==(const Metrics&) const = default;
    };

    // Both maps as loaded; they never change once handed out, so holders share them.
    struct Lexicons {
        std::shared_ptr<const WordMap> word;
        std::shared_ptr<const WordMap> caseSensitive;
    };

    LexiconCache();

    // Loads kokoroDirectory / "us_lexicon_cache.json" unless loaded already. Throws
    // TTSError::processingFailed when the file is missing, unreadable, malformed, or holds no
    // "lower" entry.
    void ensureLoaded(const std::filesystem::path& kokoroDirectory, const std::set<std::string>& allowedTokens);
    Lexicons lexicons() const;
    Metrics metrics() const;

private:
    // Expects the lock held.
    bool loadFromCache(const std::filesystem::path& file, const std::set<std::string>& allowedTokens);

    mutable std::mutex mutex_;
    std::shared_ptr<const WordMap> wordToPhonemes_;
    std::shared_ptr<const WordMap> caseSensitiveWordToPhonemes_;
    bool isLoaded_ = false;
};

void to_json(platform::foundation::Json& json, const KokoroSynthesizer::LexiconCache::CachePayload& payload);
// Throws foundation::DecodingError naming the missing or mistyped key.
void from_json(const platform::foundation::Json& json, KokoroSynthesizer::LexiconCache::CachePayload& payload);

}  // namespace tessaro
