/*
 * Splits a UTF-8 text into sentence ranges with an ICU sentence break iterator built for each call
 * from the locale tag; the text is read through a UTF-8 UText, so every boundary is already a byte
 * offset.
 */
#include "platform/text/SentenceBreaks.h"

#include <memory>
#include <stdexcept>
#include <string>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

namespace platform::text {

std::vector<Utf8Range> sentenceRanges(std::string_view text, std::string_view locale) {
    std::vector<Utf8Range> ranges;
    // An empty text gives no ranges at all, not one empty range.
    if (text.empty()) return ranges;
    UErrorCode status = U_ZERO_ERROR;
    auto icuLocale =
        icu::Locale::forLanguageTag(icu::StringPiece(locale.data(), static_cast<int32_t>(locale.size())), status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("sentence locale: ") + u_errorName(status));
    // The locale's abbreviations ("Mr.", "z.B.") do not end a sentence.
    icuLocale.setKeywordValue("ss", "standard", status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("sentence locale: ") + u_errorName(status));
    std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createSentenceInstance(icuLocale, status));
    if (U_FAILURE(status) || !breaks)
        throw std::runtime_error(std::string("sentence break iterator: ") + u_errorName(status));
    // UTF-8 UText indices are byte offsets.
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("sentence text: ") + u_errorName(status));
    breaks->setText(utext, status);
    if (U_FAILURE(status)) {
        utext_close(utext);
        throw std::runtime_error(std::string("sentence text: ") + u_errorName(status));
    }
    size_t start = 0;
    // Each boundary closes the range opened at the previous one, starting at 0: for "Hi. Bye." the
    // boundaries 4 and 8 give [0,4) and [4,8).
    for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; end = breaks->next()) {
        ranges.push_back({start, static_cast<size_t>(end)});
        start = static_cast<size_t>(end);
    }
    // The iterator is released first, then the UText it was given; the failure path above closes
    // the UText as well.
    breaks.reset();
    utext_close(utext);
    return ranges;
}

}  // namespace platform::text
