#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinKeySearch.h"

#include "platform/text/Normalization.h"
#include "platform/text/Utf8.h"

namespace tessaro {

std::string composedMandarinText(std::string_view text) {
    // Scalars below U+0300 (before the combining marks) and the CJK ideographs never change under
    // normalization, alone or side by side: a text of only those, which is nearly every key and
    // character the front end meets, is its own composed form.
    for (size_t i = 0; i < text.size();) {
        const char32_t scalar = platform::text::nextScalar(text, i);
        const bool isStable = scalar < 0x300 || (scalar >= 0x3400 && scalar <= 0x4DBF) ||
                              (scalar >= 0x4E00 && scalar <= 0x9FFF);
        if (!isStable) return platform::text::nfc(text);
    }
    return std::string(text);
}

}  // namespace tessaro
