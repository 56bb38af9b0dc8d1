#pragma once

#include <memory>
#include <string>

// The system log that stands in for the other platform's unified log: entries with a subsystem,
// a category, a type and one text. The default sink is journald; tests install a capturing sink.
namespace platform::system {

enum class LogType { debug, info, defaultType, error, fault };

struct LogEntry {
    std::string subsystem;
    std::string category;
    LogType type = LogType::defaultType;
    std::string message;
};

class SystemLogSink {
public:
    virtual ~SystemLogSink() = default;
    virtual bool isEnabled(LogType type, const std::string& subsystem, const std::string& category) const = 0;
    virtual void write(const LogEntry& entry) = 0;
};

// The sink in use; any thread may call.
std::shared_ptr<SystemLogSink> systemLogSink();
// Replaces the sink; nullptr restores the journald sink.
void setSystemLogSink(std::shared_ptr<SystemLogSink> sink);

// A journald sink. It loads `library`, the journal's client, with its first entry, not at start;
// while that cannot be loaded it drops entries unseen, as it drops those the journal refuses.
std::shared_ptr<SystemLogSink> makeJournalSink(std::string library = "libsystemd.so.0");

}  // namespace platform::system
