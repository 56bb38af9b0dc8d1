#pragma once

#include <string>
#include <string_view>

namespace morvane {

// Ends a command with its exit code: the command-line entry catches it and returns the code, and
// the executable's main exits with it.
struct CommandExit {
    int code = 0;
};

// Standard output pointed at /dev/null, so nothing the package or the platform prints reaches it.
class StandardOutputSilence {
public:
    // Throws foundation::PlatformException when standard output cannot be redirected.
    StandardOutputSilence();
    // Points standard output back at what it was, unless released.
    ~StandardOutputSilence();
    StandardOutputSilence(const StandardOutputSilence&) = delete;
    StandardOutputSilence& operator=(const StandardOutputSilence&) = delete;

    // The descriptor of the real standard output; the caller now owns it.
    int releaseOriginal();

private:
    int original_ = -1;
};

namespace StdoutSuppressor {

// Writes the text and a newline, in one write, to the real standard output, leaves descriptor 1
// on /dev/null so nothing flushed at exit can follow, and throws CommandExit{0} (1 when the
// transcript could not be written).
[[noreturn]] void writeTranscriptAndExit(std::string_view text);

}  // namespace StdoutSuppressor

}  // namespace morvane
