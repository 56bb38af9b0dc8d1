#include "app/AppLog.h"

#include <string>

#include <unistd.h>

namespace morvane {

void logLine(std::string_view message) {
    // One write per line keeps lines of concurrent threads whole; a failure has nowhere to go.
    std::string line(message);
    line += '\n';
    for (size_t written = 0; written < line.size();) {
        const ssize_t result = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
        if (result <= 0) return;
        written += static_cast<size_t>(result);
    }
}

}  // namespace morvane
