/*
 * Fits IPA symbols to a caller's set of Kokoro phoneme tokens. mapIPA walks the input from left to
 * right: it keeps a symbol the caller allows; otherwise it tries the symbol joined with the next
 * one, as written and then through a fixed folding table; otherwise it tries the symbol's own
 * folding; and it drops whatever none of these place. allowedFolding returns a folding only when
 * the caller's set holds its result.
 */
#include "speech/TTS/Kokoro/PhonemeMapper.h"

#include <unordered_map>

namespace tessaro {

namespace {

// Affricates, diphthongs and narrow variants folded into Kokoro's symbols ("\u0361" is the tie
// bar).
const std::unordered_map<std::string, std::string>& ipaTable() {
    // Function-local static, built once on first use and only read afterwards; each key is one
    // symbol or a two-symbol join.
    static const std::unordered_map<std::string, std::string> table{
        {"t\u0361\u0283", "\u02A7"}, {"t\u0283", "\u02A7"},     {"d\u0361\u0292", "\u02A4"}, {"d\u0292", "\u02A4"},
        {"\u0283", "\u0283"},       {"\u0292", "\u0292"},       {"\u03B8", "\u03B8"},       {"\u00F0", "\u00F0"},
        {"\u0279", "r"},            {"\u027E", "t"},            {"\u026B", "l"},            {"\u014B", "\u014B"},
        {"\u00E6", "\u00E6"},       {"\u0251", "\u0251"},       {"\u0252", "\u0251"},       {"\u028C", "\u028C"},
        {"\u026A", "\u026A"},       {"i", "i"},                 {"\u028A", "\u028A"},       {"u", "u"},
        {"\u0259", "\u0259"},       {"\u025A", "\u025A"},       {"\u025D", "\u025D"},       {"\u025B", "\u025B"},
        {"e", "e"},                 {"o", "o"},                 {"\u0254", "\u0254"},       {"e\u026A", "e"},
        {"o\u028A", "o"},           {"a\u026A", "a"},           {"a\u028A", "a"},           {"\u0254\u026A", "\u0254"},
    };
    return table;
}

// The table's phoneme for the sequence when the caller allows it.
const std::string* allowedFolding(const std::string& sequence, const std::set<std::string>& allowed) {
    const auto& table = ipaTable();
    const auto found = table.find(sequence);
    if (found == table.end() || !allowed.contains(found->second)) return nullptr;
    // Points into the static table, so the pointer stays valid for the life of the program.
    return &found->second;
}

}  // namespace

std::vector<std::string> PhonemeMapper::mapIPA(const std::vector<std::string>& symbols,
                                               const std::set<std::string>& allowed) {
    std::vector<std::string> mapped;
    // The index is advanced by hand because each step consumes either one symbol or two.
    for (size_t i = 0; i < symbols.size();) {
        const std::string& symbol = symbols[i];
        if (allowed.contains(symbol)) {
            mapped.push_back(symbol);
            i += 1;
            continue;
        }
        // A pair is tried only when a next symbol exists; the last symbol goes straight to its own
        // folding.
        if (i + 1 < symbols.size()) {
            std::string pair = symbol + symbols[i + 1];
            // A join the caller allows is kept as one token: with "a", "b" and "ab" allowed, the
            // input ["a","c"] keeps "a", while ["x","b"] with "xb" allowed gives "xb" and skips
            // two.
            if (allowed.contains(pair)) {
                mapped.push_back(std::move(pair));
                i += 2;
                continue;
            }
            // The table's folding of the pair is tried only after the literal join, so a pair the
            // caller allows as written wins over the table.
            if (const std::string* folded = allowedFolding(pair, allowed)) {
                mapped.push_back(*folded);
                i += 2;
                continue;
            }
        }
        if (const std::string* folded = allowedFolding(symbol, allowed)) mapped.push_back(*folded);
        // An unplaced symbol is dropped but the index still advances, so the loop ends and the
        // output can be shorter than the input.
        i += 1;
    }
    return mapped;
}

}  // namespace tessaro
