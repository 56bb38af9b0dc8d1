#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace tessaro::fuzz {

// The readers under test take paths: each input is written as the whole of one file of the given
// name in a folder of this process's own under the temporary folder, and that file's path is
// returned. Every call overwrites the file of the same name.
std::filesystem::path writeInputFile(const char* name, const uint8_t* data, size_t size);

}  // namespace tessaro::fuzz
