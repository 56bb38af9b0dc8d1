/*
 * Transcript text helpers: word-boundary marks become spaces, trimmingSpaces strips space
 * separators and tabs at both ends, and isBlank tests whether anything is left once line ends are
 * stripped as well. Both trims share one pass that decodes UTF-8 scalars, so multi-byte spaces
 * such as U+3000 are recognized.
 */
#include "speech/ASR/Parakeet/SlidingWindow/TDT/TranscriptText.h"

#include "platform/text/Utf8.h"

namespace tessaro::transcript_text {

namespace {

// Unicode category Zs, and the tab.
bool isSpaceOrTab(char32_t c) {
    return c == U'\t' || c == U' ' || c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool isLineEnd(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x0085 || c == 0x2028 || c == 0x2029; }

// Keeps the byte span from the first kept scalar to the end of the last one, so trimmed characters
// inside the text stay; for "  ab " begin is 2 and end is 4, giving "ab", and text that is all
// trimmed gives an empty view.
template <typename Predicate>
std::string_view trimming(std::string_view text, Predicate isTrimmed) {
    size_t begin = 0;
    size_t end = 0;  // one past the last kept scalar
    bool seenKept = false;
    for (size_t i = 0; i < text.size();) {
        const size_t start = i;
        const char32_t c = platform::text::nextScalar(text, i);
        if (isTrimmed(c)) continue;
        if (!seenKept) begin = start;
        seenKept = true;
        end = i;
    }
    return seenKept ? text.substr(begin, end - begin) : std::string_view{};
}

}  // namespace

std::string replacingWordBoundaries(std::string_view piece) {
    std::string out;
    out.reserve(piece.size());
    size_t i = 0;
    while (i < piece.size()) {
        const size_t found = piece.find(wordBoundaryMark, i);
        if (found == std::string_view::npos) {
            out.append(piece.substr(i));
            break;
        }
        out.append(piece.substr(i, found - i));
        out.push_back(' ');
        i = found + wordBoundaryMark.size();
    }
    return out;
}

std::string trimmingSpaces(std::string_view text) { return std::string(trimming(text, isSpaceOrTab)); }

bool isBlank(std::string_view text) {
    return trimming(text, [](char32_t c) { return isSpaceOrTab(c) || isLineEnd(c); }).empty();
}

}  // namespace tessaro::transcript_text
