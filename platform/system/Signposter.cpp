/*
 * Writes begin and end trace lines for timed intervals, at debug level, through whichever system
 * log sink is current. Each Interval copies its signposter's subsystem and category, takes a
 * process-wide id from one atomic counter and records a steady-clock start. Ending it, by end() or
 * by the destructor, writes the elapsed milliseconds once. A moved-from interval is closed, so
 * only the destination writes the end line.
 */
#include "platform/system/Signposter.h"

#include <atomic>
#include <utility>

#include "platform/foundation/TextFormat.h"
#include "platform/system/SystemLog.h"

namespace platform::system {

namespace {

// Ids start at 1 and grow by one for each interval on any thread; fetch_add keeps them unique
// without a lock.
std::atomic<uint64_t>& nextIntervalId() {
    static std::atomic<uint64_t> id{1};
    return id;
}

void writeTraceLine(const std::string& subsystem, const std::string& category, const std::string& message) {
    const auto sink = systemLogSink();
    // The message is already built by the caller; a sink that refuses debug lines only skips the
    // write.
    if (!sink->isEnabled(LogType::debug, subsystem, category)) return;
    sink->write(LogEntry{subsystem, category, LogType::debug, message});
}

}  // namespace

Signposter::Signposter(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

Signposter::Interval Signposter::beginInterval(std::string name) const { return Interval(*this, std::move(name)); }

Signposter::Interval::Interval(const Signposter& signposter, std::string name)
    : subsystem_(signposter.subsystem_),
      category_(signposter.category_),
      name_(std::move(name)),
      id_(nextIntervalId().fetch_add(1)),
      start_(std::chrono::steady_clock::now()),
      isOpen_(true) {
    writeTraceLine(subsystem_, category_, "Begin interval " + std::to_string(id_) + ": " + name_);
}

// Taking isOpen_ from the source leaves it closed, so its destructor writes nothing and the end
// line comes once, from this interval.
Signposter::Interval::Interval(Interval&& other) noexcept
    : subsystem_(std::move(other.subsystem_)),
      category_(std::move(other.category_)),
      name_(std::move(other.name_)),
      id_(other.id_),
      start_(other.start_),
      isOpen_(std::exchange(other.isOpen_, false)) {}

Signposter::Interval::~Interval() {
    try {
        end();
    } catch (...) {
        // A trace line that cannot be written is not worth failing the work it measured.
    }
}

void Signposter::Interval::end() {
    // Closing before writing means a second end(), or the destructor after end(), writes nothing,
    // even when this write throws.
    if (!isOpen_) return;
    isOpen_ = false;
    // Milliseconds as a double; 1.23456 ms prints as "1.235 ms" through "%.3f".
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start_;
    writeTraceLine(subsystem_, category_,
                   "End interval " + std::to_string(id_) + ": " + name_ + " (" +
                       foundation::formatC("%.3f", elapsed.count()) + " ms)");
}

}  // namespace platform::system
