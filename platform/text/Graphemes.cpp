#include "platform/text/Graphemes.h"

#include <memory>
#include <stdexcept>
#include <string>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

namespace platform::text {
namespace {

// Making a break iterator loads rules; each thread keeps one and reuses it.
icu::BreakIterator& characterBreaks() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator;
    if (!iterator) {
        UErrorCode status = U_ZERO_ERROR;
        iterator.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !iterator)
            throw std::runtime_error(std::string("grapheme break iterator: ") + u_errorName(status));
    }
    return *iterator;
}

// Visits every cluster boundary after the start; UTF-8 UText indices are byte offsets.
template <typename Visit>
void forEachBoundary(std::string_view text, Visit visit) {
    if (text.empty()) return;
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("grapheme text: ") + u_errorName(status));
    auto& breaks = characterBreaks();
    breaks.setText(utext, status);
    if (U_FAILURE(status)) {
        utext_close(utext);
        throw std::runtime_error(std::string("grapheme text: ") + u_errorName(status));
    }
    breaks.first();
    for (int32_t end = breaks.next(); end != icu::BreakIterator::DONE; end = breaks.next())
        visit(static_cast<size_t>(end));
    // The iterator keeps its own shallow clone of the text; release both before returning.
    breaks.setText(icu::UnicodeString());
    utext_close(utext);
}

}  // namespace

std::vector<std::string_view> graphemeClusters(std::string_view text) {
    std::vector<std::string_view> clusters;
    size_t start = 0;
    forEachBoundary(text, [&](size_t end) {
        clusters.push_back(text.substr(start, end - start));
        start = end;
    });
    return clusters;
}

size_t graphemeCount(std::string_view text) {
    size_t count = 0;
    forEachBoundary(text, [&](size_t) { ++count; });
    return count;
}

}  // namespace platform::text
