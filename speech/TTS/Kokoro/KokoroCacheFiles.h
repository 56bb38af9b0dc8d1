#pragma once

#include <filesystem>

// File-system steps shared by the Kokoro asset code.
namespace tessaro::kokoro {

// True when anything at all stands at the path, a dangling link too.
bool existsAnything(const std::filesystem::path& path);

}  // namespace tessaro::kokoro
