#pragma once

#include <filesystem>

// File-system steps shared by the Kokoro asset code.
namespace tessaro::kokoro {

// Creates the folder and its missing parents (an existing folder is fine); throws
// foundation::PlatformException naming "mkdir" and the folder.
void createFolders(const std::filesystem::path& folder);
// True when anything at all stands at the path, a dangling link too.
bool existsAnything(const std::filesystem::path& path);

}  // namespace tessaro::kokoro
