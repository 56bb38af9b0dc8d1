#pragma once

#include <optional>
#include <string>

namespace platform::system {

// The variable's value; present (possibly empty) when the variable is set at all.
std::optional<std::string> environmentValue(const std::string& name);

}  // namespace platform::system
