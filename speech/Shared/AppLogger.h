#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessaro {

// The package's logging facade. Every message goes to the system log under the subsystem and the
// category; warnings, errors and faults are also written at once to standard error as one line:
// "[HH:mm:ss.SSS] [WARN] [Tessaro.<category>] <message>\n". Immutable; any thread may use it.
class AppLogger {
public:
    enum class Level : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };
    static std::optional<Level> levelFromRawValue(int rawValue);
    static const char* levelWord(Level level);

    // Read at construction of each logger; initially "com.tessarlab".
    static std::string defaultSubsystem();
    static void setDefaultSubsystem(std::string subsystem);

    explicit AppLogger(std::string category);
    AppLogger(std::string subsystem, std::string category);

    void debug(std::string_view message) const { log(Level::debug, message); }
    void info(std::string_view message) const { log(Level::info, message); }
    void notice(std::string_view message) const { log(Level::notice, message); }
    void warning(std::string_view message) const { log(Level::warning, message); }
    void error(std::string_view message) const { log(Level::error, message); }
    void fault(std::string_view message) const { log(Level::fault, message); }

    // Writes the text to standard error as it stands, in one write (a short write continues with
    // the rest). Throws std::system_error when the write fails.
    static void writeRawLine(std::string_view text);

    const std::string& subsystem() const noexcept { return subsystem_; }
    const std::string& category() const noexcept { return category_; }

    // The clock of the standard-error line's time; tests fix it, an empty function restores it.
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    static void setClockForTesting(Clock clock);

private:
    void log(Level level, std::string_view message) const;
    static void logToConsoleSynchronously(Level level, const std::string& category, std::string_view message);

    std::string subsystem_;
    std::string category_;
};

}  // namespace tessaro
