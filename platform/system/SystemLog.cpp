#include "platform/system/SystemLog.h"

#include <mutex>

#include <syslog.h>
#include <systemd/sd-journal.h>

namespace platform::system {

namespace {

class JournalSink final : public SystemLogSink {
public:
    bool isEnabled(LogType, const std::string&, const std::string&) const override { return true; }

    void write(const LogEntry& entry) override {
        // The message goes as a field of its own, never as a format string.
        sd_journal_send("MESSAGE=%s", entry.message.c_str(), "PRIORITY=%d", priority(entry.type),
                        "SYSLOG_IDENTIFIER=%s", entry.subsystem.c_str(), "TESSARO_CATEGORY=%s",
                        entry.category.c_str(), nullptr);
    }

private:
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
};

std::mutex& sinkMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<SystemLogSink>& currentSink() {
    static std::shared_ptr<SystemLogSink> sink = std::make_shared<JournalSink>();
    return sink;
}

}  // namespace

std::shared_ptr<SystemLogSink> systemLogSink() {
    std::lock_guard lock(sinkMutex());
    return currentSink();
}

void setSystemLogSink(std::shared_ptr<SystemLogSink> sink) {
    std::lock_guard lock(sinkMutex());
    currentSink() = sink ? std::move(sink) : std::make_shared<JournalSink>();
}

}  // namespace platform::system
