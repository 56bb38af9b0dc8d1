/*
 * Writes each fuzz input as a whole file in a per-process folder under the temporary directory and
 * returns its path; a failed write throws std::runtime_error.
 */
#include "tests/fuzz/FuzzInputFile.h"

#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/system/UserFolders.h"

namespace tessaro::fuzz {

std::filesystem::path writeInputFile(const char* name, const uint8_t* data, size_t size) {
    // Initialized once per process, so the folder is created only on the first call.
    static const std::filesystem::path folder = [] {
        auto path = platform::system::temporaryDirectory() / ("tessaro-fuzz-" + std::to_string(getpid()));
        std::filesystem::create_directories(path);
        return path;
    }();
    const auto path = folder / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
    return path;
}

}  // namespace tessaro::fuzz
