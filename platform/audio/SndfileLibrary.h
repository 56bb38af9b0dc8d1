#pragma once

#include <memory>

#include <sndfile.h>

namespace platform::audio {

// The libsndfile routines the audio file reader and writer call. libsndfile and its codecs are
// loaded on the first call of sndfileLibrary(), not at start: only audio files use them.
struct SndfileLibrary {
    decltype(&sf_close) close;
    decltype(&sf_command) command;
    decltype(&sf_error) error;
    decltype(&sf_format_check) formatCheck;
    decltype(&sf_open) open;
    decltype(&sf_open_virtual) openVirtual;
    decltype(&sf_read_raw) readRaw;
    decltype(&sf_readf_float) readfFloat;
    decltype(&sf_strerror) strerror;
    decltype(&sf_writef_float) writefFloat;
};

// Loads libsndfile once; throws PlatformException when it cannot be loaded. Any thread may call it.
const SndfileLibrary& sndfileLibrary();

// An open file of the library's, closed once whatever the path out.
struct SndfileCloser {
    void operator()(SNDFILE* handle) const noexcept { sndfileLibrary().close(handle); }
};
using SndfileHandle = std::unique_ptr<SNDFILE, SndfileCloser>;

}  // namespace platform::audio
