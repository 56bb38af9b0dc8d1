#pragma once

// Private to platform/text: walking an ICU break iterator over a UTF-8 text.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <unicode/brkiter.h>
#include <unicode/utext.h>

namespace platform::text::icu_glue {

// Visits every boundary after the start in order, as a byte offset (UTF-8 UText indices are
// byte offsets). The iterator is left without text, so the text may go away afterwards.
template <typename Visit>
void forEachBoundary(icu::BreakIterator& breaks, std::string_view text, Visit visit) {
    if (text.empty()) return;
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("break text: ") + u_errorName(status));
    breaks.setText(utext, status);
    if (U_FAILURE(status)) {
        utext_close(utext);
        throw std::runtime_error(std::string("break text: ") + u_errorName(status));
    }
    breaks.first();
    for (int32_t end = breaks.next(); end != icu::BreakIterator::DONE; end = breaks.next())
        visit(static_cast<size_t>(end));
    // The iterator keeps its own shallow clone of the text; release both before returning.
    breaks.setText(icu::UnicodeString());
    utext_close(utext);
}

}  // namespace platform::text::icu_glue
