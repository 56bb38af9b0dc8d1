#pragma once

#include <cstddef>
#include <filesystem>

namespace platform::foundation {

// Writes the bytes to a temporary file beside `path` and renames it over `path`, so readers see
// the old file or the whole new one, never a part. Throws PlatformException; on failure `path`
// is unchanged and no temporary file remains.
void writeFileAtomically(const std::filesystem::path& path, const void* data, size_t size);

}  // namespace platform::foundation
