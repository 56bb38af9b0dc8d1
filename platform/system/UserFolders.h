#pragma once

#include <filesystem>

// The user's folders, read from the environment on every call so tests can point them elsewhere.
namespace platform::system {

std::filesystem::path homeDirectory();               // $HOME, else the password database
std::filesystem::path applicationSupportDirectory();  // $XDG_DATA_HOME, else ~/.local/share
std::filesystem::path logsDirectory();                // $XDG_STATE_HOME, else ~/.local/state
std::filesystem::path cachesRootDirectory();          // ~/.cache
std::filesystem::path temporaryDirectory();           // $TMPDIR, else /tmp

}  // namespace platform::system
