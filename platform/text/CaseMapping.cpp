#include "platform/text/CaseMapping.h"

#include <unicode/locid.h>

#include "platform/text/IcuString.h"
#include "platform/text/Utf8.h"

namespace platform::text {

// The root locale gives the language-independent mappings, whatever the process locale is.
// The root locale lower-cases ASCII as the C locale does; the common case skips the conversion.
std::string lowercased(std::string_view text) {
    if (!isAsciiText(text)) return icu_glue::toUtf8(icu_glue::toUnicode(text).toLower(icu::Locale::getRoot()));
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

std::string uppercased(std::string_view text) {
    return icu_glue::toUtf8(icu_glue::toUnicode(text).toUpper(icu::Locale::getRoot()));
}

}  // namespace platform::text
