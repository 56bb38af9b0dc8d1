#include "app/RunMode.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/AppLog.h"
#include "app/AppPaths.h"
#include "app/DictationPipeline.h"
#include "app/IPCClient.h"
#include "platform/system/RunLoop.h"

namespace morvane {
namespace {

// The file opened for appending becomes the stream; a file that cannot be opened leaves it be.
void appendStreamTo(const std::filesystem::path& path, int stream) {
    // Every dictated text ends up in these files: the user's alone.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // A file an earlier version made readable to others is narrowed as well.
    ::fchmod(fd, 0600);
    ::dup2(fd, stream);
    ::close(fd);
}

}  // namespace

void redirectDaemonLogsToFiles() {
    const auto folder = AppPaths::logsDirectory();
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    appendStreamTo(folder / "MorvaneMac.log", STDOUT_FILENO);
    appendStreamTo(folder / "MorvaneMac.err.log", STDERR_FILENO);
}

void requestMicrophoneAccessNonFatal(platform::audio::AudioSystem& system) {
    using platform::audio::AuthorizationStatus;
    switch (system.microphoneAuthorizationStatus()) {
        case AuthorizationStatus::authorized: return;
        case AuthorizationStatus::notDetermined:
            system.requestMicrophoneAccess([](bool granted) {
                if (!granted) {
                    logLine("microphone access not granted — dictation stays idle until you allow it in System "
                            "Settings → Privacy & Security → Microphone");
                }
            });
            return;
        case AuthorizationStatus::restricted:
        case AuthorizationStatus::denied:
            logLine("microphone access denied — enable Morvane under System Settings → Privacy & Security → "
                    "Microphone, then dictation will work");
            return;
    }
}

std::shared_ptr<IPCClient> connectToCore() {
    for (int attempt = 1; attempt <= coreConnectAttempts; ++attempt) {
        try {
            return std::make_shared<IPCClient>(AppPaths::coreSocketPath().string());
        } catch (...) {
            // Why it failed is of no use to the supervisor; the attempt line is enough.
        }
        logLine("ipc connect failed (attempt " + std::to_string(attempt) + "/" + std::to_string(coreConnectAttempts) +
                ")");
        std::this_thread::sleep_for(std::chrono::duration<double>(coreConnectRetrySeconds));
    }
    logLine("core unreachable after retries — exiting so the supervisor can relaunch");
    return nullptr;
}

void endProcess(int code) {
    std::fflush(nullptr);
    ::_exit(code);
}

void runCommand() {
    redirectDaemonLogsToFiles();
    auto core = connectToCore();
    if (!core) endProcess(1);
    DictationPipeline::Services services;
    services.core = std::move(core);
    services.endProcess = endProcess;
    // Never destroyed: every handler and thread refers to it until the process ends.
    DictationPipeline::start(std::move(services)).release();
    platform::system::mainRunLoop()->run();
    endProcess(0);
}

}  // namespace morvane
