#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace platform::text {

// The whole file as UTF-8 text, of at most maxBytes. Throws foundation::PlatformException when
// the file cannot be read, is larger, or is not well-formed UTF-8.
std::string readUtf8File(const std::filesystem::path& path, size_t maxBytes = 64u << 20);

}  // namespace platform::text
