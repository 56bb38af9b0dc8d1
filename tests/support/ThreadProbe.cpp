/*
 * Counts the threads that touch a probe. Each probe's State is shared by the probe, by a registry
 * that maps ids to weak pointers, and by a thread-local list in each touching thread. A touch adds
 * the state to that list once and raises both counts; the list's destructor at thread exit lowers
 * the running count. A state therefore outlives its probe while a touching thread still runs.
 */
#include "tests/support/ThreadProbe.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace tessaro::testing {

struct ThreadProbe::State {
    std::mutex mutex;
    int64_t seen = 0;
    int64_t running = 0;
};

namespace {

std::mutex& probeRegistryMutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<int64_t, std::weak_ptr<ThreadProbe::State>>& probeRegistry() {
    static std::map<int64_t, std::weak_ptr<ThreadProbe::State>> probes;
    return probes;
}

// The probes this thread touched; their running counts drop when the thread exits.
struct ProbedThread {
    std::vector<std::shared_ptr<ThreadProbe::State>> probes;

    ~ProbedThread() {
        for (const auto& state : probes) {
            std::lock_guard lock(state->mutex);
            --state->running;
        }
    }

    void touch(const std::shared_ptr<ThreadProbe::State>& state) {
        // A repeated touch from the same thread returns here, so each thread is counted once.
        if (std::find(probes.begin(), probes.end(), state) != probes.end()) return;
        probes.push_back(state);
        std::lock_guard lock(state->mutex);
        ++state->seen;
        ++state->running;
    }
};

thread_local ProbedThread probedThread;

}  // namespace

ThreadProbe::ThreadProbe() : state_(std::make_shared<State>()) {
    // Ids start at 1, so 0 never names a probe.
    static std::atomic<int64_t> nextId{1};
    id_ = nextId.fetch_add(1);
    std::lock_guard lock(probeRegistryMutex());
    probeRegistry()[id_] = state_;
}

void ThreadProbe::touch() const { probedThread.touch(state_); }

void ThreadProbe::touch(int64_t id) {
    std::shared_ptr<State> state;
    {
        std::lock_guard lock(probeRegistryMutex());
        const auto it = probeRegistry().find(id);
        // lock() gives null once the probe and every thread holding its state are gone.
        if (it != probeRegistry().end()) state = it->second.lock();
    }
    if (state) probedThread.touch(state);
}

int64_t ThreadProbe::threadsSeen() const {
    std::lock_guard lock(state_->mutex);
    return state_->seen;
}

int64_t ThreadProbe::threadsRunning() const {
    std::lock_guard lock(state_->mutex);
    return state_->running;
}

}  // namespace tessaro::testing
