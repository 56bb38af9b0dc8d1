#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/concurrency/Task.h"

namespace platform::concurrency {

// A task on a thread of its own that is no child of its caller: it keeps none of the caller's
// task-local values and is cancelled only through its handle. Unlike Task, the handle owns the
// thread: value() and the destructor join it, so once either returns nothing of the task runs any
// more (its thread has ended). Dropping the handle does not cancel the task; it waits for its end.
// Threads: value() and destruction from the owner's thread; cancel() and isCancelled() from any.
template <class T>
class DetachedTask {
public:
    template <class F>
        requires(std::is_invocable_r_v<T, F&> && !std::is_same_v<std::decay_t<F>, DetachedTask>)
    explicit DetachedTask(F fn) : state_(std::make_shared<State>()) {
        thread_ = detail::startUnstructuredTaskThread(state_, nullptr, [state = state_, fn = std::move(fn)]() mutable {
            if constexpr (std::is_void_v<T>) {
                fn();
            } else {
                state->result.emplace(fn());
            }
        });
    }

    ~DetachedTask() { join(); }
    DetachedTask(DetachedTask&&) noexcept = default;
    DetachedTask& operator=(DetachedTask&&) = delete;
    DetachedTask(const DetachedTask&) = delete;
    DetachedTask& operator=(const DetachedTask&) = delete;

    // Waits for the task and its thread; returns its result (moved out: ask once) or rethrows its
    // failure. Does not cancel it.
    T value() {
        join();
        state_->waitForCompletion();
        if constexpr (!std::is_void_v<T>) return std::move(*state_->result);
    }

    // Waits for the task's thread to end without looking at the outcome.
    void join() {
        if (thread_.joinable()) thread_.join();
    }

    void cancel() { state_->cancel(); }
    bool isCancelled() const { return state_->isCancelled(); }

private:
    struct State : detail::TaskStateCore {
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    };

    std::shared_ptr<State> state_;
    std::thread thread_;
};

template <class F>
DetachedTask(F) -> DetachedTask<std::invoke_result_t<F&>>;

}  // namespace platform::concurrency
