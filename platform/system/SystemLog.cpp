/*
 * Keeps one process-wide log sink behind a mutex; the default is a journald sink made on first
 * use. Callers get a shared_ptr copy under the lock, so a sink replaced by setSystemLogSink lives
 * on for writers still holding it. The journald sink looks up sd_journal_send in a shared library
 * on its first write, once per sink, and drops entries when that fails. Its isEnabled accepts
 * every type, so no entry is filtered by level.
 */
#include "platform/system/SystemLog.h"

#include <mutex>
#include <string>
#include <utility>

#include <syslog.h>
#include <systemd/sd-journal.h>

#include "platform/foundation/PlatformError.h"
#include "platform/system/SharedLibrary.h"

namespace platform::system {

namespace {

class JournalSink final : public SystemLogSink {
public:
    explicit JournalSink(std::string library) : library_(std::move(library)) {}

    bool isEnabled(LogType, const std::string&, const std::string&) const override { return true; }

    void write(const LogEntry& entry) override {
        // Entries are dropped silently while the routine could not be found.
        const SendRoutine send = sendRoutine();
        if (send == nullptr) return;
        // The message goes as a field of its own, never as a format string.
        send("MESSAGE=%s", entry.message.c_str(), "PRIORITY=%d", priority(entry.type), "SYSLOG_IDENTIFIER=%s",
             entry.subsystem.c_str(), "TESSARO_CATEGORY=%s", entry.category.c_str(), nullptr);
    }

private:
    using SendRoutine = decltype(&sd_journal_send);

    // Loaded with the first entry, once, and nullptr when the library is missing: logging is
    // never a reason to fail.
    SendRoutine sendRoutine() {
        std::call_once(isLoaded_, [this] {
            try {
                // Only the routine's address is kept; the SharedLibrary here is a temporary.
                send_ = SharedLibrary(library_.c_str()).routine("sd_journal_send");
            } catch (const foundation::PlatformException&) {
                // The failure is caught inside the callable, so call_once completes and later
                // writes return at once without trying to load again.
                send_ = nullptr;
            }
        });
        return send_;
    }

    // debug, info, defaultType, error and fault map to LOG_DEBUG, LOG_INFO, LOG_NOTICE, LOG_ERR
    // and LOG_CRIT; a value outside the enumerators falls through to LOG_NOTICE.
    static int priority(LogType type) {
        switch (type) {
            case LogType::debug: return LOG_DEBUG;
            case LogType::info: return LOG_INFO;
            case LogType::defaultType: return LOG_NOTICE;
            case LogType::error: return LOG_ERR;
            case LogType::fault: return LOG_CRIT;
        }
        return LOG_NOTICE;
    }

    std::string library_;
    std::once_flag isLoaded_;
    SendRoutine send_ = nullptr;
};

std::mutex& sinkMutex() {
    static std::mutex mutex;
    return mutex;
}

// Made on the first call; both callers hold sinkMutex before reaching it, so that first
// construction runs under the lock.
std::shared_ptr<SystemLogSink>& currentSink() {
    static std::shared_ptr<SystemLogSink> sink = makeJournalSink();
    return sink;
}

}  // namespace

std::shared_ptr<SystemLogSink> systemLogSink() {
    std::lock_guard lock(sinkMutex());
    return currentSink();
}

void setSystemLogSink(std::shared_ptr<SystemLogSink> sink) {
    std::lock_guard lock(sinkMutex());
    // A fresh journald sink has its own once_flag, so it loads the library again on its first
    // write.
    currentSink() = sink ? std::move(sink) : makeJournalSink();
}

std::shared_ptr<SystemLogSink> makeJournalSink(std::string library) {
    return std::make_shared<JournalSink>(std::move(library));
}

}  // namespace platform::system
