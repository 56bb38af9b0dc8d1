#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "speech/ModelNames.h"
#include "speech/Repo.h"

namespace tessaro {

// The language a Kokoro chain for the Neural Engine speaks, with its repository and voices. A
// plain value.
class KokoroAneVariant {
public:
    enum class Case : uint8_t { english, mandarin };
    static constexpr Case english = Case::english;
    static constexpr Case mandarin = Case::mandarin;

    constexpr KokoroAneVariant(Case value) : case_(value) {}  // NOLINT: a case is a variant

    // "english" or "mandarin" exactly, else nothing.
    static std::optional<KokoroAneVariant> fromRawValue(std::string_view rawValue);
    static std::span<const KokoroAneVariant> allCases();

    constexpr Case kind() const noexcept { return case_; }
    std::string rawValue() const;
    Repo repo() const;
    // "af_heart" or "zf_001".
    std::string defaultVoice() const;
    // Voice packs lie in the repository folder's "voices" folder (mandarin) or directly in it.
    bool useVoicesSubdir() const { return case_ == Case::mandarin; }
    // The names that must exist in the repository folder before the store loads.
    const ModelNames::NameSet& requiredModels() const;

    friend constexpr bool operator==(KokoroAneVariant a, KokoroAneVariant b) noexcept { return a.case_ == b.case_; }

private:
    Case case_;
};

}  // namespace tessaro

template <>
struct std::hash<tessaro::KokoroAneVariant> {
    size_t operator()(tessaro::KokoroAneVariant variant) const noexcept {
        return std::hash<std::string>{}(variant.rawValue());
    }
};
