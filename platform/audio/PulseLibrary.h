#pragma once

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

namespace platform::audio {

// The PulseAudio client routines the audio system calls. libpulse and the libraries it needs are
// loaded on the first call of pulseLibrary(), not at start: only capture and device queries use them.
struct PulseLibrary {
    decltype(&pa_context_connect) contextConnect;
    decltype(&pa_context_disconnect) contextDisconnect;
    decltype(&pa_context_errno) contextErrno;
    decltype(&pa_context_get_server_info) contextGetServerInfo;
    decltype(&pa_context_get_source_info_by_name) contextGetSourceInfoByName;
    decltype(&pa_context_get_source_info_list) contextGetSourceInfoList;
    decltype(&pa_context_get_state) contextGetState;
    decltype(&pa_context_new) contextNew;
    decltype(&pa_context_rttime_new) contextRttimeNew;
    decltype(&pa_context_set_default_source) contextSetDefaultSource;
    decltype(&pa_context_set_state_callback) contextSetStateCallback;
    decltype(&pa_context_unref) contextUnref;
    decltype(&pa_operation_cancel) operationCancel;
    decltype(&pa_operation_get_state) operationGetState;
    decltype(&pa_operation_set_state_callback) operationSetStateCallback;
    decltype(&pa_operation_unref) operationUnref;
    decltype(&pa_proplist_gets) proplistGets;
    decltype(&pa_rtclock_now) rtclockNow;
    decltype(&pa_stream_connect_record) streamConnectRecord;
    decltype(&pa_stream_disconnect) streamDisconnect;
    decltype(&pa_stream_drop) streamDrop;
    decltype(&pa_stream_get_state) streamGetState;
    decltype(&pa_stream_new) streamNew;
    decltype(&pa_stream_peek) streamPeek;
    decltype(&pa_stream_readable_size) streamReadableSize;
    decltype(&pa_stream_set_read_callback) streamSetReadCallback;
    decltype(&pa_stream_set_state_callback) streamSetStateCallback;
    decltype(&pa_stream_unref) streamUnref;
    decltype(&pa_strerror) strerror;
    decltype(&pa_threaded_mainloop_free) threadedMainloopFree;
    decltype(&pa_threaded_mainloop_get_api) threadedMainloopGetApi;
    decltype(&pa_threaded_mainloop_in_thread) threadedMainloopInThread;
    decltype(&pa_threaded_mainloop_lock) threadedMainloopLock;
    decltype(&pa_threaded_mainloop_new) threadedMainloopNew;
    decltype(&pa_threaded_mainloop_signal) threadedMainloopSignal;
    decltype(&pa_threaded_mainloop_start) threadedMainloopStart;
    decltype(&pa_threaded_mainloop_stop) threadedMainloopStop;
    decltype(&pa_threaded_mainloop_unlock) threadedMainloopUnlock;
    decltype(&pa_threaded_mainloop_wait) threadedMainloopWait;
};

// Loads libpulse once; throws PlatformException when it cannot be loaded. Any thread may call it.
const PulseLibrary& pulseLibrary();

}  // namespace platform::audio
