#pragma once

#include <string>
#include <string_view>

namespace platform::text {

// The text with its diacritics removed, the same in every locale: canonically decomposed, the
// nonspacing marks dropped, then composed again ("é" becomes "e", "ñ" becomes "n"). Letters that
// do not decompose ("ø", "ł") stay. Malformed bytes are read as U+FFFD.
std::string foldingDiacritics(std::string_view text);

}  // namespace platform::text
