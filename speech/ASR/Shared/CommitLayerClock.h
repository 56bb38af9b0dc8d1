#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace tessaro {

// Runs actions after a delay; the punctuation commit layer's debounce waits on it, so tests can
// put a manual clock in its place. Any thread may use it.
class CommitLayerClock {
public:
    using Token = uint64_t;

    virtual ~CommitLayerClock() = default;
    // Runs `action` once, on the clock's own thread, after `delay`, unless cancelled first.
    virtual Token schedule(std::chrono::nanoseconds delay, std::function<void()> action) = 0;
    // An action not yet started never starts; one already running finishes.
    virtual void cancel(Token token) = 0;

    // The steady-clock implementation shared by every layer made without a clock of its own: one
    // worker thread, joined when the process ends.
    static std::shared_ptr<CommitLayerClock> system();
};

}  // namespace tessaro
