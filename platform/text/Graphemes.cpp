#include "platform/text/Graphemes.h"

#include <memory>
#include <stdexcept>
#include <string>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include "platform/text/IcuBreaks.h"
#include "platform/text/Utf8.h"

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

template <typename Visit>
void forEachBoundary(std::string_view text, Visit visit) {
    if (!isAsciiText(text)) {
        icu_glue::forEachBoundary(characterBreaks(), text, visit);
        return;
    }
    // In ASCII only CR LF stays together; every other byte is a cluster of its own.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        visit(i + 1);
    }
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
