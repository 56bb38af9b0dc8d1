#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform::system {

// The command name of a running process (its executable's name, as /proc/<pid>/comm gives it):
// what identifies an application on this system. Nothing when there is no such process.
std::optional<std::string> processCommandName(int64_t processId);

}  // namespace platform::system
