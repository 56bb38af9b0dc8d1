/*
 * Reads one environment variable with getenv and copies its value, so the result does not depend
 * on later changes to the environment.
 */
#include "platform/system/Environment.h"

#include <cstdlib>

namespace platform::system {

std::optional<std::string> environmentValue(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace platform::system
