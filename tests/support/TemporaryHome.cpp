/*
 * Points environment variables at per-test folders and restores them afterwards. TemporaryHome
 * makes a unique root under TMPDIR (or /tmp) and creates the home and tmp folders inside it. For
 * each variable it saves the old value before setting the new one. The destructor puts every saved
 * value back, unsets those that were absent, and deletes the tree; ScopedEnvironment does the same
 * for one variable.
 */
#include "tests/support/TemporaryHome.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace tessaro::testing {

namespace {

std::optional<std::string> currentValue(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void restore(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        setenv(name.c_str(), value->c_str(), 1);
    } else {
        unsetenv(name.c_str());
    }
}

}  // namespace

TemporaryHome::TemporaryHome() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tessaro-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    // canonical resolves symbolic links in the base, so root() is an absolute real path.
    root_ = std::filesystem::canonical(pattern);

    const std::pair<const char*, std::filesystem::path> folders[] = {
        {"HOME", home()},
        {"XDG_DATA_HOME", home() / ".local/share"},
        {"XDG_STATE_HOME", home() / ".local/state"},
        {"XDG_CACHE_HOME", home() / ".cache"},
        {"XDG_CONFIG_HOME", home() / ".config"},
        {"TMPDIR", temporary()},
    };
    for (const auto& [name, path] : folders) {
        std::filesystem::create_directories(path);
        saved_[name] = currentValue(name);
        setenv(name, path.c_str(), 1);
    }
}

TemporaryHome::~TemporaryHome() {
    for (const auto& [name, value] : saved_) restore(name, value);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

ScopedEnvironment::ScopedEnvironment(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), previous_(currentValue(name_)) {
    // An empty optional unsets the variable.
    restore(name_, value);
}

ScopedEnvironment::~ScopedEnvironment() { restore(name_, previous_); }

}  // namespace tessaro::testing
