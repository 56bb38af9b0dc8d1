#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace tessaro::testing {

// The whole file as bytes; empty when it cannot be read.
std::string readFileText(const std::filesystem::path& path);

// Paths of the regular files below the folder, relative to it; empty when it does not exist.
std::set<std::string> regularFilesUnder(const std::filesystem::path& folder);

}  // namespace tessaro::testing
