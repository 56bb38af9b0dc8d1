#pragma once

#include <string_view>

namespace morvane {

// Writes one application log line: the message and a newline, at once, to standard error.
void logLine(std::string_view message);

}  // namespace morvane
