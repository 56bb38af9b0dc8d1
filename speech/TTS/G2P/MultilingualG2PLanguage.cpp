/*
 * Maps each multilingual G2P language to its tag code and to its two-character Kokoro voice
 * prefixes through one table, which code lookup, voice lookup and rawValue all read. Lookups scan
 * the nine rows in order and return the first match.
 */
#include "speech/TTS/G2P/MultilingualG2PLanguage.h"

#include <array>

#include "platform/text/Graphemes.h"

namespace tessaro {

namespace {

using LanguageCase = MultilingualG2PLanguage::Case;

struct LanguageRow {
    LanguageCase language;
    const char* code;
    const char* femaleVoices;  // the first two characters of its Kokoro voice ids
    const char* maleVoices;
};

// Rows must stay in the order of the Case enum: rawValue indexes this table by the case's numeric
// value, so a reordered row would give a case another language's code.
constexpr std::array<LanguageRow, 9> languageRows{{
    {LanguageCase::americanEnglish, "eng-us", "af", "am"},
    {LanguageCase::britishEnglish, "eng-uk", "bf", "bm"},
    {LanguageCase::spanish, "spa", "ef", "em"},
    {LanguageCase::french, "fra", "ff", "fm"},
    {LanguageCase::hindi, "hin", "hf", "hm"},
    {LanguageCase::italian, "ita", "if", "im"},
    {LanguageCase::japanese, "jpn", "jf", "jm"},
    {LanguageCase::brazilianPortuguese, "por-bz", "pf", "pm"},
    {LanguageCase::mandarinChinese, "cmn", "zf", "zm"},
}};

// Kept in the same order as the rows and handed out by allCases as a span over static storage.
constexpr std::array<MultilingualG2PLanguage, 9> languageCases{
    LanguageCase::americanEnglish, LanguageCase::britishEnglish, LanguageCase::spanish,  LanguageCase::french,          LanguageCase::hindi,
    LanguageCase::italian,         LanguageCase::japanese,       LanguageCase::brazilianPortuguese, LanguageCase::mandarinChinese,
};

}  // namespace

std::optional<MultilingualG2PLanguage> MultilingualG2PLanguage::fromRawValue(std::string_view rawValue) {
    for (const auto& row : languageRows) {
        if (rawValue == row.code) return MultilingualG2PLanguage(row.language);
    }
    return std::nullopt;
}

std::optional<MultilingualG2PLanguage> MultilingualG2PLanguage::fromKokoroVoice(std::string_view voice) {
    // Splits by grapheme clusters, so the first two user-perceived characters are compared, not
    // the first two bytes; a one-character id gives one cluster and nothing.
    const auto characters = platform::text::graphemeClusters(voice);
    if (characters.size() < 2) return std::nullopt;
    const std::string start = std::string(characters[0]) + std::string(characters[1]);
    for (const auto& row : languageRows) {
        if (start == row.femaleVoices || start == row.maleVoices) return MultilingualG2PLanguage(row.language);
    }
    return std::nullopt;
}

std::span<const MultilingualG2PLanguage> MultilingualG2PLanguage::allCases() { return languageCases; }

std::string MultilingualG2PLanguage::rawValue() const { return languageRows[static_cast<size_t>(case_)].code; }

std::string MultilingualG2PLanguage::prefix() const { return "<" + rawValue() + ">: "; }

}  // namespace tessaro
