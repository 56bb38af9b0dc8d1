#pragma once

#include <cstddef>
#include <filesystem>

namespace platform::foundation {

// Writes the bytes to a temporary file beside `path` and renames it over `path`, so readers see the
// old file or the whole new one, never half of it. A symbolic link at `path` is followed and its
// target replaced in the target's folder. An existing file keeps its permission bits (set-id bits
// dropped) and, where this user may give them, its owner and group, but no ACL: not the folder's
// default, and not its own, whose named users and groups lose what it gave them, and whose entries
// bound the group's and others' bits so that no one gains what it kept from them. A group it may
// not keep loses its bits and others keep no more than that group had. A new file gets 0666 less
// the umask, or what the folder's default ACL gives. The temporary file has that owner, group and
// mode before its first byte, so no one reads the new contents who could not read the old. Throws
// PlatformException; a missing folder is reported before anything is written, naming `path`. On
// failure `path` is unchanged and no temporary file remains (one already given to the file's owner
// is taken back to be removed), except that a failure to sync the folder after the rename is
// reported with the new contents already in place.
void writeFileAtomically(const std::filesystem::path& path, const void* data, size_t size);

// Throws what writeFileAtomically would for a folder that is missing or not a folder, without
// writing anything: lets a caller fail before long work whose result would have nowhere to go.
void checkFolderOfFileExists(const std::filesystem::path& path);

// A name beside `path` ("." + its name + "." + random letters) that names nothing yet, for a
// temporary item that is then renamed onto `path`.
std::filesystem::path temporarySiblingPath(const std::filesystem::path& path);

namespace detail {

// The first step of writeFileAtomically, apart so that tests can look at what it creates before
// any byte is written: `target` is the file a write to the given path lands in, `temporary` an
// empty file beside it that already has the mode the target will have, open for writing as
// `descriptor`. The caller closes the descriptor and renames or removes the temporary file.
struct TemporaryFile {
    int descriptor = -1;
    std::filesystem::path temporary;
    std::filesystem::path target;
};
TemporaryFile createTemporaryFileFor(const std::filesystem::path& path);

// Syncs the folder holding `item` (fsync of the folder itself), so that a rename into it outlives
// a crash. A folder the user may change but not read cannot be synced and is left as it is.
// Throws PlatformException naming `path`.
void syncFolderHolding(const std::filesystem::path& item, const std::filesystem::path& path);

}  // namespace detail

}  // namespace platform::foundation
