#pragma once

#include <cstddef>
#include <filesystem>

namespace platform::foundation {

// Writes the bytes to a temporary file beside `path` and renames it over `path`, so readers see
// the old file or the whole new one, never a part. A symbolic link at `path` is followed and its
// target replaced in the target's folder; an existing file keeps its permission bits (set-id bits
// dropped), a new one gets 0666 less the umask. Throws PlatformException; a missing folder is
// reported before anything is written, naming `path`. On failure `path` is unchanged and no
// temporary file remains.
void writeFileAtomically(const std::filesystem::path& path, const void* data, size_t size);

// Throws what writeFileAtomically would for a folder that is missing or not a folder, without
// writing anything: lets a caller fail before long work whose result would have nowhere to go.
void checkFolderOfFileExists(const std::filesystem::path& path);

// A name beside `path` ("." + its name + "." + random letters) that names nothing yet, for a
// temporary item that is then renamed onto `path`.
std::filesystem::path temporarySiblingPath(const std::filesystem::path& path);

}  // namespace platform::foundation
