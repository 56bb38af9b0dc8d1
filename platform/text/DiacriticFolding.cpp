/*
 * Decomposes with NFD, copies each scalar whose ICU category is not a nonspacing mark, then
 * recomposes with NFC, so "é" (e and U+0301) becomes "e".
 */
#include "platform/text/DiacriticFolding.h"

#include <unicode/uchar.h>

#include "platform/text/Normalization.h"
#include "platform/text/Utf8.h"

namespace platform::text {

std::string foldingDiacritics(std::string_view text) {
    const std::string decomposed = nfd(text);
    std::string kept;
    kept.reserve(decomposed.size());
    for (size_t i = 0; i < decomposed.size();) {
        const char32_t scalar = nextScalar(decomposed, i);
        if (u_charType(static_cast<UChar32>(scalar)) != U_NON_SPACING_MARK) appendUtf8(kept, scalar);
    }
    return nfc(kept);
}

}  // namespace platform::text
