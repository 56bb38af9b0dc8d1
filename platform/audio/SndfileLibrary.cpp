/*
 * Binds the libsndfile routines by name from the shared library, once per process, and gives every
 * caller the same table of function pointers.
 */
#include "platform/audio/SndfileLibrary.h"

#include "platform/system/SharedLibrary.h"

namespace platform::audio {

const SndfileLibrary& sndfileLibrary() {
    // A function-local static: the first caller loads and fills the table while concurrent first
    // callers wait, and if loading throws, a later call tries again.
    static const SndfileLibrary library = [] {
        const system::SharedLibrary sndfile("libsndfile.so.1");
        return SndfileLibrary{
            .close = sndfile.routine("sf_close"),
            .command = sndfile.routine("sf_command"),
            .error = sndfile.routine("sf_error"),
            .formatCheck = sndfile.routine("sf_format_check"),
            .open = sndfile.routine("sf_open"),
            .openVirtual = sndfile.routine("sf_open_virtual"),
            .readRaw = sndfile.routine("sf_read_raw"),
            .readfFloat = sndfile.routine("sf_readf_float"),
            .strerror = sndfile.routine("sf_strerror"),
            .writefFloat = sndfile.routine("sf_writef_float"),
        };
    }();
    return library;
}

}  // namespace platform::audio
