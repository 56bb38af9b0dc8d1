#pragma once

#include <filesystem>

namespace platform::foundation {

// Moves the file or folder at `source` to `destination`, replacing whatever is there, also across
// file systems: one rename where both lie on one file system; otherwise a copy under a temporary
// name beside `destination`, synced file by file and folder by folder, renamed into place, then
// the source removed. An item in the way is replaced by exchanging the two names in one step, so
// `destination` always names a whole item (where the file system cannot exchange names, the old
// item is moved aside first). The folder of `destination` is synced once the item is in it. A
// named pipe, socket or device in a tree to be copied is refused. Throws PlatformException naming
// `destination` (or a file of the source that could not be read); then `source` and
// `destination` are as they were and nothing is left beside them, except that a failure to sync
// the folder is reported with the item already at `destination` (a copied source is then kept).
void moveItemReplacing(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace platform::foundation
