#pragma once

#include <cstdint>
#include <memory>

namespace tessaro::testing {

// Tells whether the threads that touched it have ended: a thread that calls touch() counts as
// running until it exits (when its thread-local objects are destroyed), so a test can check that
// work started on other threads left no thread behind. Synthetic models reach a probe by its id.
class ThreadProbe {
public:
    ThreadProbe();

    // Any thread; each thread counts once.
    void touch() const;
    int64_t threadsSeen() const;
    int64_t threadsRunning() const;

    int64_t id() const { return id_; }
    // Touches the probe of that id when it still exists; nothing for 0 or an unknown id.
    static void touch(int64_t id);

    struct State;

private:
    std::shared_ptr<State> state_;
    int64_t id_;
};

}  // namespace tessaro::testing
