/*
 * Captures log entries and standard streams for a test. The constructor installs a shared Sink as
 * the system log sink and can swap stderr, and stdout too, for anonymous temporary files through
 * StreamRedirect. The Sink appends each entry under its mutex and wakes any waiters. Queries copy
 * the entry list under that lock, and stream text is reread from the file on each call. The
 * destructor restores stdout, then stderr, and then clears the sink.
 */
#include "tests/support/LogCapture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace tessaro::testing {

class LogCapture::Sink final : public platform::system::SystemLogSink {
public:
    // Every type and category is accepted, so no entry is filtered out before capture.
    bool isEnabled(platform::system::LogType, const std::string&, const std::string&) const override { return true; }
    void write(const platform::system::LogEntry& entry) override {
        {
            std::lock_guard lock(mutex);
            entries.push_back(entry);
        }
        // Notified after the lock is released, so woken waiters can take the mutex at once.
        written.notify_all();
    }
    mutable std::mutex mutex;
    mutable std::condition_variable written;
    std::vector<platform::system::LogEntry> entries;
};

// Points a descriptor at a temporary file and back.
struct LogCapture::StreamRedirect {
    explicit StreamRedirect(int target) : target(target) {
        // Flushing first keeps output buffered before the capture out of the file.
        std::fflush(nullptr);
        char path[] = "/tmp/tessaro-stream-XXXXXX";
        fileFd = mkstemp(path);
        if (fileFd < 0) throw std::runtime_error("mkstemp failed");
        // Unlinked at once, so the file lives only as long as its descriptors and nothing is left
        // in /tmp.
        unlink(path);
        savedFd = dup(target);
        dup2(fileFd, target);
    }
    ~StreamRedirect() {
        std::fflush(nullptr);
        dup2(savedFd, target);
        close(savedFd);
        close(fileFd);
    }
    std::string text() const {
        std::fflush(nullptr);
        std::string out;
        char buffer[4096];
        off_t offset = 0;
        ssize_t got;
        // pread from offset 0 rereads the whole capture on each call without moving the file
        // offset that writes through the target descriptor share.
        while ((got = pread(fileFd, buffer, sizeof buffer, offset)) > 0) {
            out.append(buffer, static_cast<size_t>(got));
            offset += got;
        }
        return out;
    }
    int target;
    int fileFd = -1;
    int savedFd = -1;
};

LogCapture::LogCapture(Streams streams) : sink_(std::make_shared<Sink>()) {
    platform::system::setSystemLogSink(sink_);
    if (streams != Streams::none) stderr_ = std::make_unique<StreamRedirect>(STDERR_FILENO);
    if (streams == Streams::standardErrorAndOutput) stdout_ = std::make_unique<StreamRedirect>(STDOUT_FILENO);
}

LogCapture::~LogCapture() {
    // Streams are restored in reverse order of creation, before the sink is cleared.
    stdout_.reset();
    stderr_.reset();
    platform::system::setSystemLogSink(nullptr);
}

std::vector<platform::system::LogEntry> LogCapture::entries() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->entries;
}

bool LogCapture::waitForEntryContaining(const std::string& text, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(sink_->mutex);
    // The predicate scans all entries, so an entry written before this call satisfies the wait at
    // once.
    return sink_->written.wait_for(lock, timeout, [&] {
        return std::any_of(sink_->entries.begin(), sink_->entries.end(),
                           [&](const auto& entry) { return entry.message.find(text) != std::string::npos; });
    });
}

std::vector<platform::system::LogEntry> LogCapture::entriesContaining(const std::string& text) const {
    std::vector<platform::system::LogEntry> found;
    for (auto& entry : entries()) {
        if (entry.message.find(text) != std::string::npos) found.push_back(entry);
    }
    return found;
}

std::vector<std::string> LogCapture::messages(platform::system::LogType type) const {
    std::vector<std::string> found;
    for (auto& entry : entries()) {
        if (entry.type == type) found.push_back(entry.message);
    }
    return found;
}

std::string LogCapture::standardErrorText() const { return stderr_ ? stderr_->text() : ""; }

std::string LogCapture::standardOutputText() const { return stdout_ ? stdout_->text() : ""; }

std::string consoleLine(const std::string& levelWord, const std::string& category, const std::string& message) {
    return "[" + levelWord + "] [Tessaro." + category + "] " + message + "\n";
}

}  // namespace tessaro::testing
