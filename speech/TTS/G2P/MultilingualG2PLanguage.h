#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessaro {

// The languages of the multilingual grapheme-to-phoneme model, by their tag codes. A plain value.
class MultilingualG2PLanguage {
public:
    enum class Case : uint8_t {
        americanEnglish,
        britishEnglish,
        spanish,
        french,
        hindi,
        italian,
        japanese,
        brazilianPortuguese,
        mandarinChinese,
    };
    static constexpr Case americanEnglish = Case::americanEnglish;
    static constexpr Case britishEnglish = Case::britishEnglish;
    static constexpr Case spanish = Case::spanish;
    static constexpr Case french = Case::french;
    static constexpr Case hindi = Case::hindi;
    static constexpr Case italian = Case::italian;
    static constexpr Case japanese = Case::japanese;
    static constexpr Case brazilianPortuguese = Case::brazilianPortuguese;
    static constexpr Case mandarinChinese = Case::mandarinChinese;

    constexpr MultilingualG2PLanguage(Case value) : case_(value) {}  // NOLINT: a case is a value

    // Exactly one of the nine codes ("eng-us", "spa", ...), else nothing.
    static std::optional<MultilingualG2PLanguage> fromRawValue(std::string_view rawValue);
    // The language of a Kokoro voice id by its first two characters ("ef_dora" is Spanish),
    // compared exactly; nothing for a shorter id or an unknown pair.
    static std::optional<MultilingualG2PLanguage> fromKokoroVoice(std::string_view voice);
    static std::span<const MultilingualG2PLanguage> allCases();

    constexpr Case kind() const noexcept { return case_; }
    std::string rawValue() const;
    std::string charsiuCode() const { return rawValue(); }
    // "<code>: ", put before the word in the model's input.
    std::string prefix() const;

    friend constexpr bool operator==(MultilingualG2PLanguage a, MultilingualG2PLanguage b) noexcept {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

}  // namespace tessaro
