#pragma once

#include <filesystem>

namespace tessaro {

// The Kokoro model set and its place on disk.
class TtsModels {
public:
    // The synthesis cache root, ~/.cache/tessaro, created (with ~/.cache) when nothing is there;
    // whatever stands there already, a plain file too, is returned as it is. Throws
    // foundation::PlatformException when the folder cannot be made. Any thread.
    static std::filesystem::path cacheDirectoryURL();
    // cacheDirectoryURL() / "Models" / "kokoro", where every Kokoro asset and the grapheme-to-
    // phoneme files lie; not created here.
    static std::filesystem::path kokoroDirectory();

private:
    static std::filesystem::path getCacheDirectory();
};

}  // namespace tessaro
