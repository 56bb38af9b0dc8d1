#pragma once

#include <filesystem>

// Where the application's files live: the other platform's Application Support and Logs folders
// are platform::system's applicationSupportDirectory() and logsDirectory(). Read on every call.
namespace morvane::AppPaths {

std::filesystem::path supportDirectory();   // <application support>/morvane
std::filesystem::path coreSocketPath();     // <application support>/morvane/core.sock
std::filesystem::path configurationFile();  // <application support>/morvane/config.toml
std::filesystem::path logsDirectory();      // <logs>/morvane

}  // namespace morvane::AppPaths
