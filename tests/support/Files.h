#pragma once

#include <filesystem>
#include <string_view>

namespace tessaro::testing {

// Writes the bytes as the whole file, creating missing folders; throws when it cannot.
void writeFileContents(const std::filesystem::path& path, std::string_view contents);

}  // namespace tessaro::testing
