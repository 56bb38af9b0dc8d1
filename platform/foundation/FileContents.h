#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace platform::foundation {

// The whole file's bytes, of at most maxBytes. Throws PlatformException: "no such file" when it
// cannot be opened, "corrupt file" when it is larger or shrinks while being read.
std::string readFileContents(const std::filesystem::path& path, size_t maxBytes);

}  // namespace platform::foundation
