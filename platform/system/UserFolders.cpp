/*
 * Resolves the user's folders from environment variables on every call, falling back to paths
 * below the home directory. The home directory itself falls back to the password database and then
 * to "/".
 */
#include "platform/system/UserFolders.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/system/Environment.h"

namespace platform::system {

namespace {

// XDG rules: an unset, empty or relative value is ignored.
std::filesystem::path xdgFolder(const char* variable, const char* fallbackBelowHome) {
    // Example: XDG_DATA_HOME="data" is relative, so applicationSupportDirectory gives
    // $HOME/.local/share.
    if (auto value = environmentValue(variable); value && !value->empty() && (*value)[0] == '/') {
        return *value;
    }
    return homeDirectory() / fallbackBelowHome;
}

}  // namespace

std::filesystem::path homeDirectory() {
    if (auto home = environmentValue("HOME"); home && !home->empty()) return *home;
    // When getpwuid_r fails, including for a buffer too small for the entry's strings, or finds no
    // entry, the result is "/".
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->pw_dir;
    }
    return "/";
}

std::filesystem::path applicationSupportDirectory() { return xdgFolder("XDG_DATA_HOME", ".local/share"); }

std::filesystem::path logsDirectory() { return xdgFolder("XDG_STATE_HOME", ".local/state"); }

std::filesystem::path cachesRootDirectory() { return homeDirectory() / ".cache"; }

std::filesystem::path temporaryDirectory() {
    // Unlike the XDG folders, a relative TMPDIR is returned as it is.
    if (auto value = environmentValue("TMPDIR"); value && !value->empty()) return *value;
    return "/tmp";
}

}  // namespace platform::system
