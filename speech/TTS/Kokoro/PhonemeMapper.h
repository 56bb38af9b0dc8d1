#pragma once

#include <set>
#include <string>
#include <vector>

namespace tessaro {

// Fits IPA symbols to the phoneme tokens a Kokoro vocabulary holds. Pure; any thread.
struct PhonemeMapper {
    PhonemeMapper() = delete;

    // Walks the symbols: an allowed symbol passes; else an allowed pair with the next symbol is
    // joined, or the pair's folded phoneme taken when allowed; else the symbol's own folded
    // phoneme when allowed; anything else is dropped. Comparisons are exact.
    static std::vector<std::string> mapIPA(const std::vector<std::string>& symbols, const std::set<std::string>& allowed);
};

}  // namespace tessaro
