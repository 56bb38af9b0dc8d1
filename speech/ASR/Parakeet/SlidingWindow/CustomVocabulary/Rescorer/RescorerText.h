#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Private to the rescorer: the text operations its passes repeat for every word and term, with a
// fast road for plain ASCII that gives the same results as the Unicode one.
namespace tessaro::rescorer_text {

// Unicode default lower-case mapping.
std::string lowercased(std::string_view text);

// User-perceived characters (grapheme clusters).
size_t characterCount(std::string_view text);

// 1 − edit distance / longer length over user-perceived characters of the lower-cased texts,
// in 32-bit floats; 1 when both are empty.
float similarity(std::string_view a, std::string_view b);

// similarity(a, b) when it is at least floor; otherwise some value below floor. Cheaper: the
// distance stops being computed once it is sure to be too large.
float similarityAtLeast(std::string_view a, std::string_view b, float floor);

// similarity × √(shorter / longer), the lengths being the character counts of a and b as given:
// the comparison of a glued reading with a term.
float lengthPenalizedSimilarity(std::string_view a, std::string_view b);

}  // namespace tessaro::rescorer_text
