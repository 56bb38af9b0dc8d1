#pragma once

#include <string>
#include <string_view>

namespace tessaro::transcript_text {

// The word-boundary mark of the Parakeet vocabularies (U+2581); it stands for one space.
inline constexpr std::string_view wordBoundaryMark = "\xE2\x96\x81";

// Every word-boundary mark replaced by one space.
std::string replacingWordBoundaries(std::string_view piece);
// Without space separators and tabs at either end; line ends stay.
std::string trimmingSpaces(std::string_view text);
// Nothing but white space and line ends.
bool isBlank(std::string_view text);

}  // namespace tessaro::transcript_text
