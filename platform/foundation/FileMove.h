#pragma once

#include <filesystem>

namespace platform::foundation {

// Moves the file or folder at `source` to `destination`, replacing whatever is there, also across
// file systems: one rename where both lie on one file system; otherwise a copy under a temporary
// name beside `destination`, renamed into place, then the source removed. `destination` never
// names a partial copy. Throws PlatformException naming `destination`; then `source` and
// `destination` are as they were and no temporary copy remains.
void moveItemReplacing(const std::filesystem::path& source, const std::filesystem::path& destination);

// The same where a failed move is no error, as for a compiled bundle that may also stay where the
// compiler left it: returns where the item is now, `destination`, or `source` when it could not be
// moved.
std::filesystem::path moveItemReplacingWherePossible(const std::filesystem::path& source,
                                                     const std::filesystem::path& destination);

}  // namespace platform::foundation
