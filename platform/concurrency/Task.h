#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/concurrency/TaskContext.h"

namespace platform::concurrency {

namespace detail {

// Completion and cancellation of one unstructured task.
class TaskStateCore {
public:
    void markCompleted(std::exception_ptr error);
    // Blocks until completion; rethrows the task's failure.
    void waitForCompletion();
    void cancel() { cancellation_.request_stop(); }
    bool isCancelled() const { return cancellation_.stop_requested(); }
    std::stop_token cancellationToken() const { return cancellation_.get_token(); }

private:
    std::stop_source cancellation_;
    std::mutex mutex_;
    std::condition_variable completed_;
    bool isCompleted_ = false;
    std::exception_ptr error_;
};

// Starts a thread that runs `body` as the task of `state`, with the given task-local values, and
// marks the task completed with its outcome once what `body` captured is gone.
std::thread startUnstructuredTaskThread(const std::shared_ptr<TaskStateCore>& state, TaskLocalChain locals,
                                        std::function<void()> body);

// The same on a thread that is detached at once.
void launchUnstructuredTask(const std::shared_ptr<TaskStateCore>& state, TaskLocalChain locals,
                            std::function<void()> body);

}  // namespace detail

// An unstructured task on a thread of its own, and a copyable handle to it. Task(fn) keeps the
// caller's task-local values; Task::detached(fn) keeps nothing. Neither inherits the caller's
// cancellation: only cancel() cancels it. Dropping every handle neither cancels nor waits: the
// task runs to its end. Threads: every member from any thread.
template <class T>
class Task {
public:
    template <class F>
        requires(std::is_invocable_r_v<T, F&> && !std::is_same_v<std::decay_t<F>, Task>)
    explicit Task(F fn) : Task(std::move(fn), detail::currentTaskLocals()) {}

    template <class F>
    static Task detached(F fn) {
        return Task(std::move(fn), nullptr);
    }

    // Waits for the task; returns its result or rethrows its failure. Does not cancel it.
    T value() const {
        state_->waitForCompletion();
        if constexpr (!std::is_void_v<T>) return *state_->result;
    }

    void cancel() { state_->cancel(); }
    bool isCancelled() const { return state_->isCancelled(); }

private:
    struct State : detail::TaskStateCore {
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    };

    template <class F>
    Task(F fn, detail::TaskLocalChain locals) : state_(std::make_shared<State>()) {
        detail::launchUnstructuredTask(state_, std::move(locals), [state = state_, fn = std::move(fn)]() mutable {
            if constexpr (std::is_void_v<T>) {
                fn();
            } else {
                state->result.emplace(fn());
            }
        });
    }

    std::shared_ptr<State> state_;
};

template <class F>
Task(F) -> Task<std::invoke_result_t<F&>>;

}  // namespace platform::concurrency
