/*
 * Test helpers for whole-file reads and writes and for named pipes; blocksOnNamedPipe hands the
 * pipe-opening call to runWithDeadline, whose late callback opens and closes a writer so that a
 * waiting reader is released.
 */
#include "tests/support/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>

#include "platform/foundation/FileContents.h"
#include "tests/support/Waiting.h"

namespace tessaro::testing {

void writeFileContents(const std::filesystem::path& path, std::string_view contents) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    // Binary mode with truncation makes the given bytes the whole file, with no newline
    // translation.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::string readFileContents(const std::filesystem::path& path) {
    // No size limit is passed, so a file of any length is read.
    return platform::foundation::readFileContents(path, std::numeric_limits<size_t>::max());
}

void makeNamedPipe(const std::filesystem::path& path) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    if (mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("cannot make the named pipe " + path.string());
}

bool blocksOnNamedPipe(const std::filesystem::path& path, const std::function<void()>& call) {
    return runWithDeadline(call, [&] {
        // The waiting reader lets a non-blocking writer in; closing it leaves the reader at the end.
        const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        // A failed open is ignored here; runWithDeadline has already recorded that the call was
        // late.
        if (writer >= 0) ::close(writer);
    });
}

}  // namespace tessaro::testing
