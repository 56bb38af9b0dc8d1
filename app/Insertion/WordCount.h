#pragma once

#include <cstddef>
#include <string_view>

namespace morvane {

// The number of maximal runs of user-perceived characters that are not white space (Unicode
// White_Space, line breaks included); 0 for an empty or all-white text.
size_t wordCount(std::string_view text);

}  // namespace morvane
