#pragma once

#include <memory>
#include <string_view>

#include "platform/audio/AudioSystem.h"

namespace morvane {

class IPCClient;

// The version run mode announces in its handshake.
inline constexpr std::string_view runModeVersion = "0.1.0";
// Connection attempts at start, and the pause after each failed one.
inline constexpr int coreConnectAttempts = 5;
inline constexpr double coreConnectRetrySeconds = 0.2;

// The dictation application: connects to the core, builds every component and runs the main
// run loop. Ends the process: 1 when the core cannot be reached, 0 when the core's connection
// ends. Main thread.
[[noreturn]] void runCommand();

// Appends standard output and standard error to the log files in the logs folder, created
// readable by the user alone; a stream whose file cannot be opened stays as it was.
void redirectDaemonLogsToFiles();
// Logs when the microphone may not be used; never waits for an answer.
void requestMicrophoneAccessNonFatal(platform::audio::AudioSystem& system);
// The core connection, trying coreConnectAttempts times; nothing (after its log line) when
// every attempt failed.
std::shared_ptr<IPCClient> connectToCore();
// Flushes what the standard streams hold and ends the process at once, without running the
// destructors of objects other threads may still be using.
[[noreturn]] void endProcess(int code);

}  // namespace morvane
