#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace tessaro {

// One syllable spelled in the symbols of the Kokoro Mandarin vocabulary: a bopomofo initial, the
// final's symbol (a bopomofo letter, or a hanzi standing for a compound final), ㄦ for erhua and
// the tone digit. The tables are built once and read-only; safe from any thread.
struct MandarinBopomofoMap {
    // The 21 initials (b ... s) and their bopomofo letters.
    static const std::unordered_map<std::string, std::string>& initialMap();
    // The 38 finals in lookup form (iou, uei, ve, ...) and their symbols.
    static const std::unordered_map<std::string, std::string>& finalMap();
    // The 15 characters the pipeline keeps as punctuation, the space among them.
    static const std::unordered_set<std::string>& allowedPunctuation();

    // The symbols of (base, tone, erhua); nothing when the base is empty or its final has no
    // symbol. Initials match case-sensitively; a tone outside 1 to 5 spells no digit.
    static std::optional<std::string> encode(std::string_view syllable, int64_t tone, bool erhua);
};

}  // namespace tessaro
