#pragma once

#include <functional>
#include <stop_token>
#include <utility>

#include "platform/concurrency/TaskContext.h"

namespace platform::concurrency {

// Runs functions on the calling thread as a task that can be cancelled from any thread. While
// run() lasts, the scope is also cancelled when the enclosing task is, and the function keeps the
// enclosing task-local values. Cancellation is permanent.
class CancellationScope {
public:
    CancellationScope() = default;
    CancellationScope(const CancellationScope&) = delete;
    CancellationScope& operator=(const CancellationScope&) = delete;

    // Any thread.
    void cancel() { source_.request_stop(); }
    bool isCancelled() const { return source_.stop_requested(); }

    // Runs fn on the calling thread with this scope as its task's cancellation; returns its result.
    template <class F>
    decltype(auto) run(F&& fn) {
        Activation activation(*this);
        return std::invoke(std::forward<F>(fn));
    }

private:
    class Activation {
    public:
        explicit Activation(CancellationScope& scope);
        Activation(const Activation&) = delete;
        Activation& operator=(const Activation&) = delete;

    private:
        std::stop_callback<detail::ForwardCancellation> parentLink_;
        detail::TaskContextScope context_;
    };

    std::stop_source source_;
};

}  // namespace platform::concurrency
