/*
 * Reads /proc/<pid>/comm; getline drops the trailing newline, and nonpositive ids, missing
 * processes or empty names yield nullopt.
 */
#include "platform/system/ProcessName.h"

#include <fstream>

namespace platform::system {

std::optional<std::string> processCommandName(int64_t processId) {
    if (processId <= 0) return std::nullopt;
    std::ifstream file("/proc/" + std::to_string(processId) + "/comm");
    std::string name;
    if (!std::getline(file, name) || name.empty()) return std::nullopt;
    return name;
}

}  // namespace platform::system
