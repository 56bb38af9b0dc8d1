/*
 * Resolves the PulseAudio client routines from libpulse into one PulseLibrary table. The table is
 * built on the first call of pulseLibrary() and returned by every later call. Each member is set
 * from the routine of the matching PulseAudio name, so callers reach PulseAudio only through these
 * pointers once the table exists.
 */
#include "platform/audio/PulseLibrary.h"

#include "platform/system/SharedLibrary.h"

namespace platform::audio {

const PulseLibrary& pulseLibrary() {
    // A function-local static is initialized once, even when first calls race. If the lambda
    // throws, initialization is not complete and the next call tries again.
    static const PulseLibrary library = [] {
        // The versioned soname is used because the unversioned name usually comes only with
        // development packages.
        const system::SharedLibrary pulse("libpulse.so.0");
        // Designated initializers must follow PulseLibrary's member order, so a routine added to
        // the header goes into the same place here. Each routine result must convert to its
        // member's pointer type.
        return PulseLibrary{
            .contextConnect = pulse.routine("pa_context_connect"),
            .contextDisconnect = pulse.routine("pa_context_disconnect"),
            .contextErrno = pulse.routine("pa_context_errno"),
            .contextGetServerInfo = pulse.routine("pa_context_get_server_info"),
            .contextGetSourceInfoByName = pulse.routine("pa_context_get_source_info_by_name"),
            .contextGetSourceInfoList = pulse.routine("pa_context_get_source_info_list"),
            .contextGetState = pulse.routine("pa_context_get_state"),
            .contextNew = pulse.routine("pa_context_new"),
            .contextRttimeNew = pulse.routine("pa_context_rttime_new"),
            .contextSetDefaultSource = pulse.routine("pa_context_set_default_source"),
            .contextSetStateCallback = pulse.routine("pa_context_set_state_callback"),
            .contextUnref = pulse.routine("pa_context_unref"),
            .operationCancel = pulse.routine("pa_operation_cancel"),
            .operationGetState = pulse.routine("pa_operation_get_state"),
            .operationSetStateCallback = pulse.routine("pa_operation_set_state_callback"),
            .operationUnref = pulse.routine("pa_operation_unref"),
            .proplistGets = pulse.routine("pa_proplist_gets"),
            .rtclockNow = pulse.routine("pa_rtclock_now"),
            .streamConnectRecord = pulse.routine("pa_stream_connect_record"),
            .streamDisconnect = pulse.routine("pa_stream_disconnect"),
            .streamDrop = pulse.routine("pa_stream_drop"),
            .streamGetState = pulse.routine("pa_stream_get_state"),
            .streamNew = pulse.routine("pa_stream_new"),
            .streamPeek = pulse.routine("pa_stream_peek"),
            .streamReadableSize = pulse.routine("pa_stream_readable_size"),
            .streamSetReadCallback = pulse.routine("pa_stream_set_read_callback"),
            .streamSetStateCallback = pulse.routine("pa_stream_set_state_callback"),
            .streamUnref = pulse.routine("pa_stream_unref"),
            .strerror = pulse.routine("pa_strerror"),
            .threadedMainloopFree = pulse.routine("pa_threaded_mainloop_free"),
            .threadedMainloopGetApi = pulse.routine("pa_threaded_mainloop_get_api"),
            .threadedMainloopInThread = pulse.routine("pa_threaded_mainloop_in_thread"),
            .threadedMainloopLock = pulse.routine("pa_threaded_mainloop_lock"),
            .threadedMainloopNew = pulse.routine("pa_threaded_mainloop_new"),
            .threadedMainloopSignal = pulse.routine("pa_threaded_mainloop_signal"),
            .threadedMainloopStart = pulse.routine("pa_threaded_mainloop_start"),
            .threadedMainloopStop = pulse.routine("pa_threaded_mainloop_stop"),
            .threadedMainloopUnlock = pulse.routine("pa_threaded_mainloop_unlock"),
            .threadedMainloopWait = pulse.routine("pa_threaded_mainloop_wait"),
        };
    }();
    // The table lives until program exit, so callers may keep the reference.
    return library;
}

}  // namespace platform::audio
