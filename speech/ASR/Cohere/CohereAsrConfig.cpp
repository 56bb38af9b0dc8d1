/*
 * Maps each Language case to a fixed table row giving its code, English name and decoder token id,
 * and builds the language prompt from them. The table is indexed by the case's integer value, so
 * its rows must stay in the order of Language::Case and its size must match the case count.
 * allCases builds its list from the table's size, and fromRawValue scans that list.
 */
#include "speech/ASR/Cohere/CohereAsrConfig.h"

#include <array>

namespace tessaro {

namespace {

struct CohereLanguageEntry {
    const char* code;
    const char* englishName;
    int32_t tokenId;
};

// In declaration order of Language::Case.
constexpr std::array<CohereLanguageEntry, 14> cohereLanguageTable = {{
    {"en", "English", 62},     {"fr", "French", 69},    {"de", "German", 76},       {"es", "Spanish", 169},
    {"it", "Italian", 97},     {"pt", "Portuguese", 149}, {"nl", "Dutch", 60},      {"pl", "Polish", 148},
    {"el", "Greek", 77},       {"ar", "Arabic", 28},    {"ja", "Japanese", 98},     {"zh", "Chinese", 50},
    {"vi", "Vietnamese", 194}, {"ko", "Korean", 110},
}};

// Indexes by the case's underlying value, so kind must be one of the fourteen declared cases.
const CohereLanguageEntry& cohereLanguageEntry(CohereAsrConfig::Language::Case kind) {
    return cohereLanguageTable[static_cast<size_t>(kind)];
}

}  // namespace

const std::vector<CohereAsrConfig::Language>& CohereAsrConfig::Language::allCases() {
    // Built once on the first call and kept for the program's life, so the returned reference
    // stays valid.
    static const std::vector<Language> cases = [] {
        std::vector<Language> all;
        for (size_t i = 0; i < cohereLanguageTable.size(); ++i) all.emplace_back(static_cast<Case>(i));
        return all;
    }();
    return cases;
}

std::optional<CohereAsrConfig::Language> CohereAsrConfig::Language::fromRawValue(std::string_view rawValue) {
    for (const Language language : allCases()) {
        if (cohereLanguageEntry(language.kind_).code == rawValue) return language;
    }
    return std::nullopt;
}

std::string CohereAsrConfig::Language::rawValue() const { return cohereLanguageEntry(kind_).code; }

std::string CohereAsrConfig::Language::englishName() const { return cohereLanguageEntry(kind_).englishName; }

int32_t CohereAsrConfig::Language::tokenId() const { return cohereLanguageEntry(kind_).tokenId; }

// The length must stay ten: the pipeline counts ten prompt steps and indexes this vector up to
// position 9.
std::vector<int32_t> CohereAsrConfig::Language::promptSequence() const {
    using T = SpecialTokens;
    const int32_t language = tokenId();
    return {T::wordBoundary, T::startOfContext, T::startToken, T::emoUndefined, language,
            language,        T::pnc,            T::noitn,      T::notimestamp,  T::nodiarize};
}

}  // namespace tessaro
