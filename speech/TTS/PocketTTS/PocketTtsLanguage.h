#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaro {

// A PocketTTS language pack. There is no six-layer French pack.
enum class PocketTtsLanguage {
    english,
    french24L,
    german,
    german24L,
    italian,
    italian24L,
    portuguese,
    portuguese24L,
    spanish,
    spanish24L,
};

struct PocketTtsLanguages {
    // Every case, in declaration order.
    static const std::array<PocketTtsLanguage, 10>& allCases();
    // Exact, case-sensitive match of the raw value.
    static std::optional<PocketTtsLanguage> fromRawValue(std::string_view rawValue);
};

std::string_view rawValue(PocketTtsLanguage language);
// "v2/" + the raw value: the pack's folder in the repository and in its local cache folder.
std::string repoSubdirectory(PocketTtsLanguage language);
// Layers of the pack's conditioning and flow-LM step models: 24 for the 24L packs, else 6.
int64_t transformerLayers(PocketTtsLanguage language);

}  // namespace tessaro
