#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/system/SystemLog.h"

namespace tessaro::testing {

// Captures system-log entries and what is written to standard error (and, when asked, standard
// output, where test failures are printed too) while it lives; the previous sink and descriptors
// come back on destruction.
class LogCapture {
public:
    enum class Streams { none, standardError, standardErrorAndOutput };
    explicit LogCapture(Streams streams = Streams::standardError);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<platform::system::LogEntry> entries() const;
    // Entries whose message contains the text.
    std::vector<platform::system::LogEntry> entriesContaining(const std::string& text) const;
    // Waits until an entry contains the text (written from any thread); false after the timeout.
    bool waitForEntryContaining(const std::string& text, std::chrono::milliseconds timeout) const;
    // The messages of the entries of one type, in order.
    std::vector<std::string> messages(platform::system::LogType type) const;
    std::string standardErrorText() const;
    std::string standardOutputText() const;

private:
    class Sink;
    struct StreamRedirect;
    std::shared_ptr<Sink> sink_;
    std::unique_ptr<StreamRedirect> stderr_;
    std::unique_ptr<StreamRedirect> stdout_;
};

// What a logger writes to standard error for a warning or an error, without the leading time:
// "[WARN] [Tessaro.<category>] <message>\n".
std::string consoleLine(const std::string& levelWord, const std::string& category, const std::string& message);

}  // namespace tessaro::testing
