#pragma once

// Private to platform/text: conversions between the layer's UTF-8 and ICU's UTF-16 strings.

#include <string>
#include <string_view>

#include <unicode/unistr.h>

namespace platform::text::icu_glue {

// Malformed UTF-8 is read as U+FFFD.
inline icu::UnicodeString toUnicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

inline std::string toUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace platform::text::icu_glue
