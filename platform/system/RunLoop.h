#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace platform::system {

// What a file-descriptor watch waits for and reports, as a bit set.
struct IoEvents {
    static constexpr unsigned readable = 1u << 0;
    static constexpr unsigned writable = 1u << 1;
    static constexpr unsigned hangup = 1u << 2;  // always reported
    static constexpr unsigned error = 1u << 3;   // always reported
};

// A timer or descriptor watch scheduled on a run loop. It stays scheduled until invalidated;
// destroying the handle invalidates it. Invalidated on the loop thread, its callback is not
// called again; from another thread, a call already under way may still finish.
class RunLoopSource {
public:
    // What a run loop keeps for one timer or watch.
    class Registration {
    public:
        virtual ~Registration() = default;
        virtual void invalidate() = 0;
        virtual bool isValid() const = 0;
    };

    RunLoopSource() = default;
    explicit RunLoopSource(std::shared_ptr<Registration> registration);
    RunLoopSource(RunLoopSource&& other) noexcept = default;
    RunLoopSource& operator=(RunLoopSource&& other) noexcept;
    ~RunLoopSource();

    void invalidate();
    // False once invalidated, and for a one-shot timer once it has fired.
    bool isValid() const;

private:
    std::shared_ptr<Registration> registration_;
};

// An event loop that runs blocks, timers and descriptor watches one at a time on its thread.
// Any thread may enqueue, schedule, watch and stop; callbacks always run on the loop thread.
class RunLoop {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~RunLoop() = default;

    // True on the thread the loop runs on.
    virtual bool isLoopThread() const = 0;
    // Queues the block; queued blocks run in the order queued, never inside this call.
    virtual void enqueue(std::function<void()> block) = 0;
    // Calls the action after the interval and, when repeating, every interval after that. A
    // repeating timer needs a positive interval (else std::invalid_argument).
    virtual RunLoopSource scheduleTimer(Clock::duration interval, bool repeats, std::function<void()> action) = 0;
    // Calls the handler with the events that occurred (IoEvents bits) whenever the descriptor has
    // any of the wanted events. The caller keeps the descriptor open while the watch is valid.
    virtual RunLoopSource watchFileDescriptor(int fd, unsigned events, std::function<void(unsigned)> handler) = 0;
    // Runs the loop on the calling thread, which must be the loop thread, until stop().
    virtual void run() = 0;
    // Makes run() return after the callback under way; when the loop is not running, the next
    // run() returns at once.
    virtual void stop() = 0;
    // The clock timers are measured on.
    virtual Clock::time_point now() const = 0;
};

// The process's main run loop: GLib's default main context, whose loop thread is the process's
// main thread. Any thread may call.
std::shared_ptr<RunLoop> mainRunLoop();
// Replaces the main run loop (tests install a fake); nullptr restores the GLib one.
void setMainRunLoop(std::shared_ptr<RunLoop> loop);

}  // namespace platform::system
