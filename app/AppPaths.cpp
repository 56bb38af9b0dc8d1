/*
 * Composes each path afresh from the platform's user folders; the socket and configuration file
 * sit under the support directory, and nothing here creates a directory or file.
 */
#include "app/AppPaths.h"

#include "platform/system/UserFolders.h"

namespace morvane::AppPaths {

std::filesystem::path supportDirectory() { return platform::system::applicationSupportDirectory() / "morvane"; }
std::filesystem::path coreSocketPath() { return supportDirectory() / "core.sock"; }
std::filesystem::path configurationFile() { return supportDirectory() / "config.toml"; }
std::filesystem::path logsDirectory() { return platform::system::logsDirectory() / "morvane"; }

}  // namespace morvane::AppPaths
