#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// Signposts in place of the other platform's: intervals of work written to the system log as
// debug-level trace lines under a subsystem and a category, so a trace shows what ran when and
// for how long. "Begin interval <id>: <name>" opens one, "End interval <id>: <name> (<ms> ms)"
// closes it; the id, unique in the process, pairs the two lines.
namespace platform::system {

class Signposter {
public:
    // The category of intervals worth seeing in a timeline.
    static constexpr const char* pointsOfInterest = "PointsOfInterest";

    Signposter(std::string subsystem, std::string category);

    // An open interval; it ends when end() is called or when it is destroyed, whichever comes first.
    class Interval {
    public:
        Interval(Interval&& other) noexcept;
        Interval& operator=(Interval&&) = delete;
        Interval(const Interval&) = delete;
        Interval& operator=(const Interval&) = delete;
        ~Interval();

        void end();

    private:
        friend class Signposter;
        Interval(const Signposter& signposter, std::string name);

        std::string subsystem_;
        std::string category_;
        std::string name_;
        uint64_t id_ = 0;
        std::chrono::steady_clock::time_point start_;
        bool isOpen_ = false;
    };

    // Writes the begin line and returns the open interval. Any thread.
    Interval beginInterval(std::string name) const;

    const std::string& subsystem() const noexcept { return subsystem_; }
    const std::string& category() const noexcept { return category_; }

private:
    std::string subsystem_;
    std::string category_;
};

}  // namespace platform::system
