#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessaro::testing {

// For tests of what permission bits do to an ordinary user: root passes them all, and tests run
// as root. Runs the named test of this program again in a child process that works as the owner
// of the folders handed to it; as root they (and all they hold) are first given to the
// unprivileged user "nobody". The calling test fails, showing the child's output, when the child
// fails or does not end by the deadline. The child's environment also holds `environment`.
// Returns why no such child could run (this root may not change its user id), for the caller's
// skip; nothing once it ran.
std::optional<std::string> runTestAsOrdinaryUser(const std::string& testName,
                                                 const std::vector<std::filesystem::path>& folders,
                                                 const std::map<std::string, std::string>& environment = {});

// In such a child: the folders handed to it, once the process works as their owner. Nothing in any
// other process; the test then skips.
std::optional<std::vector<std::filesystem::path>> foldersOfOrdinaryUserChild();

}  // namespace tessaro::testing
