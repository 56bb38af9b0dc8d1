#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace platform::text {

// The user-perceived characters (extended grapheme clusters) of a UTF-8 text, in order, as views
// into it: they are contiguous and cover the whole text. A malformed byte is read as U+FFFD and
// stays inside one cluster. Safe from any thread.
std::vector<std::string_view> graphemeClusters(std::string_view text);

size_t graphemeCount(std::string_view text);

}  // namespace platform::text
