#pragma once

#include <string>

namespace tessaro {

// Writes "[Profiling] " + message + a line feed straight to standard error in one write; a
// failed write is logged as a warning in the category instead.
void emitOfflineProfileLog(const std::string& category, const std::string& message);

}  // namespace tessaro
