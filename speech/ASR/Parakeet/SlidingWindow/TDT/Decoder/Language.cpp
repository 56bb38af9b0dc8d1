/*
 * Maps the Language enum to two-letter codes and scripts by position. The enum order and the codes
 * table must match index for index. The script split relies on every Latin-script language being
 * declared before russian.
 */
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/Language.h"

namespace tessaro {

namespace {

constexpr std::array<std::string_view, 18> codes = {"en", "es", "fr", "de", "it", "pt", "ro", "pl", "cs",
                                                   "sk", "sl", "hr", "bs", "ru", "uk", "be", "bg", "sr"};

}  // namespace

const std::array<Language, 18>& allLanguages() {
    static const std::array<Language, 18> all = [] {
        std::array<Language, 18> languages{};
        for (size_t i = 0; i < languages.size(); ++i) languages[i] = static_cast<Language>(i);
        return languages;
    }();
    return all;
}

std::string_view rawValue(Language language) { return codes[static_cast<size_t>(language)]; }

std::optional<Language> languageFromRawValue(std::string_view code) {
    // A linear scan over the 18 codes with an exact, case-sensitive compare; the first match gives
    // the enum value with the same index.
    for (size_t i = 0; i < codes.size(); ++i) {
        if (codes[i] == code) return static_cast<Language>(i);
    }
    return std::nullopt;
}

Script script(Language language) {
    // Indices 0 to 12 (english to bosnian) are Latin; 13 to 17 (russian to serbian) are Cyrillic.
    return static_cast<int>(language) < static_cast<int>(Language::russian) ? Script::latin : Script::cyrillic;
}

}  // namespace tessaro
