#include "platform/text/CaseMapping.h"

#include <unicode/locid.h>

#include "platform/text/IcuString.h"

namespace platform::text {

// The root locale gives the language-independent mappings, whatever the process locale is.
std::string lowercased(std::string_view text) {
    return icu_glue::toUtf8(icu_glue::toUnicode(text).toLower(icu::Locale::getRoot()));
}

std::string uppercased(std::string_view text) {
    return icu_glue::toUtf8(icu_glue::toUnicode(text).toUpper(icu::Locale::getRoot()));
}

}  // namespace platform::text
