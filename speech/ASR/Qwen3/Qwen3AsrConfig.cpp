/*
 * Maps each Qwen3AsrConfig::Language to a static row holding its code, English name and language
 * token ids, and answers every per-language query by indexing that row with the Case value. Lookup
 * by text scans the languages in declaration order, first by exact code and then by lower-cased
 * English name. The static tables are built on first use, which C++ makes thread-safe.
 */
#include "speech/ASR/Qwen3/Qwen3AsrConfig.h"

#include <array>

#include "platform/text/CaseMapping.h"

namespace tessaro {

namespace {

// One language's fixed data; languageIds is what taskTokens splices between the instruction's
// fixed head and tail.
struct Qwen3LanguageEntry {
    const char* code;
    const char* englishName;
    std::vector<int32_t> languageIds;
};

// In declaration order of Language::Case.
const std::array<Qwen3LanguageEntry, 30>& qwen3LanguageTable() {
    // Indexed by the Case's underlying value. A row added, dropped or moved without the same
    // change to Case gives every later language the wrong code, name and ids, and the size 30 must
    // match the Case count.
    static const std::array<Qwen3LanguageEntry, 30> table = {{
        {"zh", "Chinese", {8449}},       {"en", "English", {6364}},
        {"yue", "Cantonese", {56782, 26730}}, {"ar", "Arabic", {17900}},
        {"de", "German", {6581}},        {"fr", "French", {8620}},
        {"es", "Spanish", {14610}},      {"pt", "Portuguese", {42322}},
        {"id", "Indonesian", {66986}},   {"it", "Italian", {15333}},
        {"ko", "Korean", {15791}},       {"ru", "Russian", {10479}},
        {"th", "Thai", {40764}},         {"vi", "Vietnamese", {48416}},
        {"ja", "Japanese", {11411}},     {"tr", "Turkish", {38703}},
        {"hi", "Hindi", {43083}},        {"ms", "Malay", {80985}},
        {"nl", "Dutch", {19227}},        {"sv", "Swedish", {54259}},
        {"da", "Danish", {39093}},       {"fi", "Finnish", {56391}},
        {"pl", "Polish", {34827}},       {"cs", "Czech", {51728}},
        {"fil", "Filipino", {66847}},    {"fa", "Persian", {59181}},
        {"el", "Greek", {18173}},        {"hu", "Hungarian", {57751}},
        {"mk", "Macedonian", {17067, 103881}}, {"ro", "Romanian", {56949}},
    }};
    return table;
}

const Qwen3LanguageEntry& qwen3LanguageEntry(Qwen3AsrConfig::Language::Case kind) {
    return qwen3LanguageTable()[static_cast<size_t>(kind)];
}

}  // namespace

const std::set<int64_t>& Qwen3AsrConfig::eosTokenIds() {
    static const std::set<int64_t> ids = {151645, 151643};
    return ids;
}

const std::vector<Qwen3AsrConfig::Language>& Qwen3AsrConfig::Language::allCases() {
    // Built once from the table's indices, so it stays in step with the table's length.
    static const std::vector<Language> cases = [] {
        std::vector<Language> all;
        for (size_t i = 0; i < qwen3LanguageTable().size(); ++i) all.emplace_back(static_cast<Case>(i));
        return all;
    }();
    return cases;
}

std::optional<Qwen3AsrConfig::Language> Qwen3AsrConfig::Language::fromRawValue(std::string_view rawValue) {
    for (const Language language : allCases()) {
        // A const char* compared with a string_view compares the text, not the pointers.
        if (qwen3LanguageEntry(language.kind_).code == rawValue) return language;
    }
    return std::nullopt;
}

std::optional<Qwen3AsrConfig::Language> Qwen3AsrConfig::Language::from(std::string_view text) {
    const std::string lowered = platform::text::lowercased(text);
    // Codes are tried first, and every code is lower case. So "EN" becomes "en" and matches
    // english, while "English" falls through to the name loop.
    if (const auto byCode = fromRawValue(lowered)) return byCode;
    for (const Language language : allCases()) {
        if (platform::text::lowercased(language.englishName()) == lowered) return language;
    }
    return std::nullopt;
}

std::string Qwen3AsrConfig::Language::rawValue() const { return qwen3LanguageEntry(kind_).code; }

std::string Qwen3AsrConfig::Language::englishName() const { return qwen3LanguageEntry(kind_).englishName; }

const std::vector<int32_t>& Qwen3AsrConfig::Language::languageTokenIds() const {
    return qwen3LanguageEntry(kind_).languageIds;
}

}  // namespace tessaro
