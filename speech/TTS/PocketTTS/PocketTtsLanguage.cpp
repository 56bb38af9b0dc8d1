/*
 * Holds one table of language packs in enum declaration order. Per-language lookups index that
 * table by the enum's value, and fromRawValue scans it for an equal string.
 */
#include "speech/TTS/PocketTTS/PocketTtsLanguage.h"

namespace tessaro {

namespace {

struct LanguageEntry {
    PocketTtsLanguage language;
    std::string_view rawValue;
    int64_t transformerLayers;
};

// Entries must stay in the enum's declaration order: entryOf indexes by the enum value, and
// allCases copies in table order.
constexpr std::array<LanguageEntry, 10> kPocketTtsLanguageEntries{{
    {PocketTtsLanguage::english, "english", 6},
    {PocketTtsLanguage::french24L, "french_24l", 24},
    {PocketTtsLanguage::german, "german", 6},
    {PocketTtsLanguage::german24L, "german_24l", 24},
    {PocketTtsLanguage::italian, "italian", 6},
    {PocketTtsLanguage::italian24L, "italian_24l", 24},
    {PocketTtsLanguage::portuguese, "portuguese", 6},
    {PocketTtsLanguage::portuguese24L, "portuguese_24l", 24},
    {PocketTtsLanguage::spanish, "spanish", 6},
    {PocketTtsLanguage::spanish24L, "spanish_24l", 24},
}};

const LanguageEntry& entryOf(PocketTtsLanguage language) {
    // at() throws std::out_of_range for a value outside 0..9 instead of reading past the table.
    return kPocketTtsLanguageEntries.at(static_cast<size_t>(language));
}

}  // namespace

const std::array<PocketTtsLanguage, 10>& PocketTtsLanguages::allCases() {
    // Built once, on the first call; C++ makes that static initialization safe across threads.
    static const std::array<PocketTtsLanguage, 10> cases = [] {
        std::array<PocketTtsLanguage, 10> all{};
        for (size_t i = 0; i < all.size(); ++i) all[i] = kPocketTtsLanguageEntries[i].language;
        return all;
    }();
    return cases;
}

std::optional<PocketTtsLanguage> PocketTtsLanguages::fromRawValue(std::string_view rawValue) {
    // A linear scan for an exact match, e.g. "german_24l" gives german24L and "German" gives
    // nullopt.
    for (const auto& entry : kPocketTtsLanguageEntries) {
        if (entry.rawValue == rawValue) return entry.language;
    }
    return std::nullopt;
}

std::string_view rawValue(PocketTtsLanguage language) { return entryOf(language).rawValue; }

// e.g. french24L gives "v2/french_24l".
std::string repoSubdirectory(PocketTtsLanguage language) { return "v2/" + std::string(rawValue(language)); }

int64_t transformerLayers(PocketTtsLanguage language) { return entryOf(language).transformerLayers; }

}  // namespace tessaro
