/*
 * Builds the encoder's symbol table once and maps phoneme text to ids. symbols() splits the pad,
 * the punctuation, the Latin letters and the IPA letters into grapheme clusters and lists them in
 * that order. dictionary() reads that list and maps each symbol to its position. encode() uses
 * dictionary(), so the first call from any entry builds both tables.
 */
#include "speech/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.h"

#include "platform/text/Graphemes.h"
#include "platform/text/Normalization.h"
#include "platform/text/Utf8.h"

namespace tessaro {

const std::string_view StyleTTS2TextCleaner::ipaLetters =
    "\u0251\u0250\u0252\u00E6\u0253\u0299\u03B2\u0254\u0255\u00E7\u0257\u0256\u00F0\u02A4\u0259\u0258\u025A\u025B"
    "\u025C\u025D\u025E\u025F\u0284\u0261\u0260\u0262\u029B\u0266\u0267\u0127\u0265\u029C\u0268\u026A\u029D\u026D"
    "\u026C\u026B\u026E\u029F\u0271\u026F\u0270\u014B\u0273\u0272\u0274\u00F8\u0275\u0278\u03B8\u0153\u0276\u0298"
    "\u0279\u027A\u027E\u027B\u0280\u0281\u027D\u0282\u0283\u0288\u02A7\u0289\u028A\u028B\u2C71\u028C\u0263\u0264"
    "\u028D\u03C7\u028E\u028F\u0291\u0290\u0292\u0294\u02A1\u0295\u02A2\u01C0\u01C1\u01C2\u01C3\u02C8\u02CC\u02D0"
    "\u02D1\u02BC\u02B4\u02B0\u02B1\u02B2\u02B7\u02E0\u02E4\u02DE\u2193\u2191\u2192\u2197\u2198'\u0329'\u1D7B";

const std::vector<std::string>& StyleTTS2TextCleaner::symbols() {
    // A function-local static is initialized once, even when the first calls come from several
    // threads at once.
    static const std::vector<std::string> table = [] {
        // The pad goes first so its id is 0, which encode() pushes as a literal.
        std::vector<std::string> all{std::string(padSymbol)};
        for (const std::string_view part : {punctuation, letters, ipaLetters}) {
            for (const auto character : platform::text::graphemeClusters(part)) all.emplace_back(character);
        }
        return all;
    }();
    return table;
}

const std::unordered_map<std::string, int32_t>& StyleTTS2TextCleaner::dictionary() {
    static const std::unordered_map<std::string, int32_t> table = [] {
        std::unordered_map<std::string, int32_t> ids;
        const auto& all = symbols();
        // Assignment through operator[] means a symbol listed twice would map to its later
        // position.
        for (size_t i = 0; i < all.size(); ++i) ids[all[i]] = static_cast<int32_t>(i);
        return ids;
    }();
    return table;
}

int StyleTTS2TextCleaner::vocabularySize() { return static_cast<int>(symbols().size()); }

std::string StyleTTS2TextCleaner::composed(std::string_view text) {
    // ASCII text is already in NFC, so the normalization call is skipped for it.
    if (platform::text::isAsciiText(text)) return std::string(text);
    return platform::text::nfc(text);
}

std::vector<int32_t> StyleTTS2TextCleaner::encode(std::string_view phonemes, bool prependPad) {
    const auto& ids = dictionary();
    // Every symbol of the table is its own composed form.
    const std::string text = composed(phonemes);
    // Splitting the composed text makes "c" followed by U+0327 one cluster, "ç", which matches its
    // table entry.
    const auto characters = platform::text::graphemeClusters(text);
    std::vector<int32_t> encoded;
    encoded.reserve(characters.size() + 1);
    if (prependPad) encoded.push_back(0);
    for (const auto character : characters) {
        const auto found = ids.find(std::string(character));
        // Characters outside the table add nothing. For example, "a5b" with the pad gives [0, 43,
        // 44]: the ids are pad 0, then 16 punctuation marks, then 26 capitals, so 'a' is 43.
        if (found != ids.end()) encoded.push_back(found->second);
    }
    return encoded;
}

}  // namespace tessaro
