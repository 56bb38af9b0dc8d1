/*
 * Points descriptor 1 at /dev/null while a StandardOutputSilence lives and keeps a duplicate of
 * the real output, which carries the transcript as the command's last act. The constructor
 * flushes, duplicates, opens and redirects, in that order, and closes whatever it has opened when
 * any later step fails. The destructor restores descriptor 1 unless releaseOriginal has handed the
 * duplicate away.
 */
#include "app/ASR/StdoutSuppressor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/foundation/PlatformError.h"

namespace morvane {

namespace {

using platform::foundation::PlatformError;
using platform::foundation::PlatformException;

}  // namespace

StandardOutputSilence::StandardOutputSilence() {
    // Without this flush, text already buffered would be written out later to /dev/null instead of
    // the real output.
    std::fflush(stdout);
    original_ = ::dup(STDOUT_FILENO);
    if (original_ < 0) throw PlatformException(PlatformError::posix("dup", errno));
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) {
        const int error = errno;
        ::close(original_);
        throw PlatformException(PlatformError::posix("open", error, "/dev/null"));
    }
    if (::dup2(null, STDOUT_FILENO) < 0) {
        const int error = errno;
        ::close(null);
        ::close(original_);
        throw PlatformException(PlatformError::posix("dup2", error));
    }
    ::close(null);
}

StandardOutputSilence::~StandardOutputSilence() {
    // A released or never-set descriptor leaves standard output where it is.
    if (original_ < 0) return;
    std::fflush(stdout);
    ::dup2(original_, STDOUT_FILENO);
    ::close(original_);
}

int StandardOutputSilence::releaseOriginal() {
    const int original = original_;
    original_ = -1;
    return original;
}

void StdoutSuppressor::writeTranscriptAndExit(std::string_view text) {
    int output = -1;
    try {
        StandardOutputSilence silence;
        // After the release the destructor no longer restores descriptor 1, so it stays on
        // /dev/null.
        output = silence.releaseOriginal();
    } catch (const PlatformException&) {
        // Without /dev/null the transcript still goes out on the real standard output.
        std::fflush(stdout);
        // This duplicate is taken before the line is built, so both paths leave a descriptor of
        // their own to write to and close.
        output = ::dup(STDOUT_FILENO);
    }
    std::string line(text);
    line.push_back('\n');
    if (output < 0) throw CommandExit{1};
    const ssize_t written = ::write(output, line.data(), line.size());
    ::close(output);
    // A transcript that did not get out is a failure, not a success.
    throw CommandExit{written == static_cast<ssize_t>(line.size()) ? 0 : 1};
}

}  // namespace morvane
