#pragma once

#include <memory>

#include "platform/system/RunLoop.h"

namespace platform::system {

// A run loop on a GLib main context. Blocks queued by enqueue run in order at default priority,
// between timers and watches; a block that throws is logged and the loop goes on.
class GLibRunLoop final : public RunLoop {
public:
    // A loop on a context of its own; its loop thread is the thread that makes it.
    GLibRunLoop();
    // The loop on GLib's default context, run by the process's main thread.
    static std::shared_ptr<GLibRunLoop> makeMain();
    ~GLibRunLoop() override;
    GLibRunLoop(const GLibRunLoop&) = delete;
    GLibRunLoop& operator=(const GLibRunLoop&) = delete;

    bool isLoopThread() const override;
    void enqueue(std::function<void()> block) override;
    RunLoopSource scheduleTimer(Clock::duration interval, bool repeats, std::function<void()> action) override;
    RunLoopSource watchFileDescriptor(int fd, unsigned events, std::function<void(unsigned)> handler) override;
    void run() override;
    void stop() override;
    Clock::time_point now() const override;

private:
    struct Impl;
    explicit GLibRunLoop(bool processMain);
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform::system
