#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tessaro::testing {

// Writes the bytes as the whole file, creating missing folders; throws when it cannot.
void writeFileContents(const std::filesystem::path& path, std::string_view contents);
// The whole file's bytes; throws when it cannot be read.
std::string readFileContents(const std::filesystem::path& path);

}  // namespace tessaro::testing
