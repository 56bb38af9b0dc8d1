#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace tessaro {

enum class Script { latin, cyrillic };

// A language a caller may name to keep v3 tokens in its script; raw values are ISO 639-1 codes.
enum class Language {
    english, spanish, french, german, italian, portuguese, romanian, polish, czech, slovak, slovenian,
    croatian, bosnian, russian, ukrainian, belarusian, bulgarian, serbian,
};

const std::array<Language, 18>& allLanguages();
std::string_view rawValue(Language language);
// Exactly the listed codes: "sr" gives serbian; "SR", "srp" and "" give nothing.
std::optional<Language> languageFromRawValue(std::string_view code);
Script script(Language language);

}  // namespace tessaro
