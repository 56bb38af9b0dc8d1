#pragma once

#include <string>
#include <string_view>

namespace platform::text {

// Unicode default full case mapping, the same in every locale ("ß" upper-cases to "SS", "İ"
// lower-cases to "i" with a combining dot, a final sigma becomes "ς"). Malformed bytes are read
// as U+FFFD.
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);

}  // namespace platform::text
