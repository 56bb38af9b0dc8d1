#include "platform/foundation/FileMove.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/PlatformError.h"

namespace platform::foundation {

namespace fs = std::filesystem;

namespace {

// What rename(2) answers when an item stands at the destination that it will not replace.
bool isInTheWay(int error) { return error == ENOTEMPTY || error == EEXIST || error == ENOTDIR || error == EISDIR; }

[[noreturn]] void fail(const char* operation, int error, const fs::path& destination) {
    throw PlatformException(PlatformError::posix(operation, error, destination));
}

}  // namespace

void moveItemReplacing(const fs::path& source, const fs::path& destination) {
    if (std::rename(source.c_str(), destination.c_str()) == 0) return;
    int error = errno;
    std::error_code ignored;
    fs::path staged = source;
    if (error == EXDEV) {
        // The copy gets a name of its own, so a copy cut short is never taken for the item.
        staged = temporarySiblingPath(destination);
        std::error_code copyError;
        fs::copy(source, staged, fs::copy_options::recursive | fs::copy_options::copy_symlinks, copyError);
        if (copyError) {
            fs::remove_all(staged, ignored);
            fail("copy", copyError.value(), destination);
        }
        if (std::rename(staged.c_str(), destination.c_str()) == 0) {
            fs::remove_all(source, ignored);
            return;
        }
        error = errno;
    }
    const auto dropStaged = [&] {
        if (staged != source) fs::remove_all(staged, ignored);
    };
    if (!isInTheWay(error)) {
        dropStaged();
        fail("rename", error, destination);
    }
    // What stands there is moved aside first and removed once the new item is in place.
    const fs::path aside = temporarySiblingPath(destination);
    if (std::rename(destination.c_str(), aside.c_str()) != 0) {
        error = errno;
        dropStaged();
        fail("rename", error, destination);
    }
    if (std::rename(staged.c_str(), destination.c_str()) != 0) {
        error = errno;
        std::rename(aside.c_str(), destination.c_str());
        dropStaged();
        fail("rename", error, destination);
    }
    fs::remove_all(aside, ignored);
    if (staged != source) fs::remove_all(source, ignored);
}

fs::path moveItemReplacingWherePossible(const fs::path& source, const fs::path& destination) {
    try {
        moveItemReplacing(source, destination);
    } catch (const PlatformException&) {
        return source;
    }
    return destination;
}

}  // namespace platform::foundation
