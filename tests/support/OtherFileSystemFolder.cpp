/*
 * Finds scratch space on another device. It compares the st_dev of the given path with that of
 * each fixed candidate in turn. It creates a unique subfolder in the first candidate whose device
 * differs and where mkdtemp succeeds.
 */
#include "tests/support/OtherFileSystemFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <system_error>

namespace tessaro::testing {

namespace fs = std::filesystem;

namespace {

std::optional<dev_t> deviceOf(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return status.st_dev;
}

}  // namespace

std::unique_ptr<OtherFileSystemFolder> OtherFileSystemFolder::make(const fs::path& than, std::string& why) {
    const std::optional<dev_t> device = deviceOf(than);
    // The message grows with each candidate tried, so a null result names every one.
    why = "no writable folder on a file system other than that of " + than.string() + " among";
    for (const fs::path& candidate : {fs::path("/dev/shm"), fs::path("/run/user") / std::to_string(::getuid()),
                                     fs::path("/tmp"), fs::path("/var/tmp")}) {
        why += " " + candidate.string();
        const std::optional<dev_t> candidateDevice = deviceOf(candidate);
        // A candidate is skipped when either path cannot be read or when it shares the reference's
        // device.
        if (!device || !candidateDevice || *candidateDevice == *device) continue;
        std::string folder = (candidate / "tessaro-test-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) continue;
        return std::unique_ptr<OtherFileSystemFolder>(new OtherFileSystemFolder(folder));
    }
    return nullptr;
}

OtherFileSystemFolder::~OtherFileSystemFolder() {
    std::error_code ignored;
    // Errors are ignored, so destruction never throws.
    fs::remove_all(path_, ignored);
}

}  // namespace tessaro::testing
