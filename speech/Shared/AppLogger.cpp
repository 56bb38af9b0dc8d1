/*
 * Implements the logging facade. Each call maps its level to a system-log type and writes to the
 * platform's system-log sink when that sink is enabled for the subsystem and category. Levels from
 * warning up are also formatted into one time-stamped line and written to standard error. The
 * default subsystem and an optional replacement clock are process-wide settings kept in
 * function-local statics behind one mutex, so any thread may read or change them. Loggers copy the
 * default subsystem when they are constructed.
 */
#include "speech/Shared/AppLogger.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>

#include "platform/foundation/TextFormat.h"
#include "platform/system/SystemLog.h"

namespace tessaro {

namespace {

using platform::system::LogType;

// Function-local statics are built on first use, so loggers created during other files' static
// initialization still find them ready.
std::mutex& staticsMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string& defaultSubsystemStorage() {
    static std::string subsystem = "com.tessarlab";
    return subsystem;
}

AppLogger::Clock& clockStorage() {
    static AppLogger::Clock clock;
    return clock;
}

LogType logType(AppLogger::Level level) {
    switch (level) {
        case AppLogger::Level::debug: return LogType::debug;
        case AppLogger::Level::info: return LogType::info;
        // Notice has no type of its own and goes to the default type. Warning and error share the
        // error type, so the system log cannot tell them apart, while the console line keeps WARN
        // and ERROR.
        case AppLogger::Level::notice: return LogType::defaultType;
        case AppLogger::Level::warning:
        case AppLogger::Level::error: return LogType::error;
        case AppLogger::Level::fault: return LogType::fault;
    }
    // Reached only for a value outside the enumerators.
    return LogType::defaultType;
}

std::chrono::system_clock::time_point now() {
    AppLogger::Clock clock;
    {
        std::lock_guard lock(staticsMutex());
        // The clock is copied under the lock and called after the lock is released, so a slow test
        // clock, or one that logs a warning itself, never runs while the mutex is held.
        clock = clockStorage();
    }
    return clock ? clock() : std::chrono::system_clock::now();
}

// "HH:mm:ss.SSS" in the process's local time zone.
std::string timeText(std::chrono::system_clock::time_point time) {
    const auto sinceEpoch = time.time_since_epoch();
    // floor rather than truncation keeps the milliseconds in 0...999 for times before the epoch:
    // −1.5 s becomes second −2 plus 500 ms.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count();
    const std::time_t whole = static_cast<std::time_t>(seconds.count());
    std::tm local{};
    // localtime_r fills the caller's struct instead of a shared one, so threads formatting at the
    // same time do not overwrite each other.
    localtime_r(&whole, &local);
    return platform::foundation::formatC("%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                                         static_cast<int>(millis));
}

}  // namespace

std::optional<AppLogger::Level> AppLogger::levelFromRawValue(int rawValue) {
    // Accepts exactly 0...5, matching the enumerators; 6 or -1 give nothing.
    if (rawValue < 0 || rawValue > 5) return std::nullopt;
    return static_cast<Level>(rawValue);
}

const char* AppLogger::levelWord(Level level) {
    switch (level) {
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::notice: return "NOTICE";
        case Level::warning: return "WARN";
        case Level::error: return "ERROR";
        case Level::fault: return "FAULT";
    }
    return "";
}

std::string AppLogger::defaultSubsystem() {
    std::lock_guard lock(staticsMutex());
    return defaultSubsystemStorage();
}

void AppLogger::setDefaultSubsystem(std::string subsystem) {
    std::lock_guard lock(staticsMutex());
    defaultSubsystemStorage() = std::move(subsystem);
}

void AppLogger::setClockForTesting(Clock clock) {
    std::lock_guard lock(staticsMutex());
    clockStorage() = std::move(clock);
}

// The default subsystem is read once here; a later setDefaultSubsystem does not affect existing
// loggers.
AppLogger::AppLogger(std::string category) : AppLogger(defaultSubsystem(), std::move(category)) {}

AppLogger::AppLogger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void AppLogger::log(Level level, std::string_view message) const {
    const LogType type = logType(level);
    auto sink = platform::system::systemLogSink();
    // The sink decides per type, subsystem and category, and the message is copied into a record
    // only when it will be written.
    if (sink->isEnabled(type, subsystem_, category_)) {
        sink->write({subsystem_, category_, type, std::string(message)});
    }
    // Relies on the enumerators' ascending values: warning (3), error (4) and fault (5) reach
    // standard error whatever the sink decided.
    if (level >= Level::warning) logToConsoleSynchronously(level, category_, message);
}

void AppLogger::logToConsoleSynchronously(Level level, const std::string& category, std::string_view message) {
    std::string line;
    // 40 extra characters cover the 12-character time, the longest level word and the fixed
    // brackets and prefix (36 in all), so the line is built without reallocating.
    line.reserve(message.size() + category.size() + 40);
    line += "[";
    line += timeText(now());
    line += "] [";
    line += levelWord(level);
    line += "] [Tessaro.";
    line += category;
    line += "] ";
    line += message;
    line += "\n";

    try {
        writeRawLine(line);
    } catch (const std::system_error& error) {
        // A failed write is reported on standard output with the system's text for its error
        // number and is not rethrown, so a write failure never reaches the logging caller; the
        // result of this second write is ignored.
        const std::string report =
            std::string("Failed to write to stderr: The operation couldn\xE2\x80\x99t be completed. ") +
            std::strerror(error.code().value()) + "\n";
        [[maybe_unused]] const ssize_t ignored = ::write(STDOUT_FILENO, report.data(), report.size());
    }
}

void AppLogger::writeRawLine(std::string_view text) {
    // One write for the whole line; only a short write continues with the rest.
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t result = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
        if (result < 0) {
            // A write interrupted by a signal is retried; any other error throws, after whatever
            // bytes were already written.
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "write to standard error");
        }
        // A short write advances past the bytes written, so a 4-byte line written as 2 then 2
        // bytes loops twice.
        written += static_cast<size_t>(result);
    }
}

}  // namespace tessaro
