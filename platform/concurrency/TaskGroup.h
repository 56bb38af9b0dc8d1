#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/concurrency/TaskContext.h"

namespace platform::concurrency {

namespace detail {

// Thread management of a task group: a queue of jobs, at most `maxRunningTasks` worker threads
// taking jobs from it, the group's cancellation, and counts of finished and undelivered jobs.
class TaskGroupCore {
public:
    explicit TaskGroupCore(std::optional<std::size_t> maxRunningTasks);
    ~TaskGroupCore();
    TaskGroupCore(const TaskGroupCore&) = delete;
    TaskGroupCore& operator=(const TaskGroupCore&) = delete;

    std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

    // Queues a job with the caller's task-local values; starts a worker when the bound allows.
    void add(std::function<void()> job);
    // Called by a job once it has stored its outcome under `lock`; a failure cancels the group.
    void jobFinished(std::unique_lock<std::mutex> lock, bool failed);
    // Waits until a finished job is undelivered (true, and counts it delivered) or none is left.
    bool waitForFinishedJob(std::unique_lock<std::mutex>& lock);
    // Cancels, waits for every job and worker, and forgets what was not delivered.
    void cancelAndJoin();
    // Joins workers that are done; the owner calls it once nothing is left.
    void joinWorkers();

    void cancel() { cancellation_.cancel(); }
    bool isCancelled() const { return cancellation_.isCancelled(); }

private:
    struct Job {
        std::function<void()> run;
        TaskLocalChain locals;
    };
    struct Worker {
        std::thread thread;
        bool hasExited = false;  // set under the mutex as the worker returns
    };
    void workerLoop(Worker& self);
    // Joins the workers that ran out of jobs, so a long-lived group keeps no dead threads.
    void joinExitedWorkers();

    const std::size_t maxRunningTasks_;
    LinkedCancellation cancellation_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> queued_;
    std::size_t runningWorkers_ = 0;
    std::size_t undelivered_ = 0;  // added and not yet handed out by next()
    std::size_t finished_ = 0;     // finished and not yet handed out
    std::list<Worker> workers_;  // a list, so a worker's entry stays put while it runs
};

}  // namespace detail

// Child tasks of the calling task, each run on a worker thread with the caller's task-local values
// and the group's cancellation (cancelled with the parent task, by cancelAll(), or by the first
// child that fails). With a bound, at most that many children run at once; the rest wait in order.
// Children added after cancellation, or still queued when it comes, end with CancellationError
// without running. Destruction cancels what is left and joins every thread.
// Threads: addTask, next and waitForAll from the owning task's thread; cancelAll and isCancelled
// from any thread.
template <class T>
class TaskGroup {
public:
    using NextResult = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

    explicit TaskGroup(std::optional<std::size_t> maxRunningTasks = std::nullopt) : core_(maxRunningTasks) {}
    ~TaskGroup() { core_.cancelAndJoin(); }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    template <class F>
    void addTask(F fn) {
        core_.add([this, fn = std::move(fn)]() mutable {
            Outcome outcome;
            try {
                checkCancellation();
                if constexpr (std::is_void_v<T>) {
                    fn();
                } else {
                    outcome.value.emplace(fn());
                }
            } catch (...) {
                outcome.error = std::current_exception();
            }
            auto lock = core_.lock();
            const bool failed = outcome.error != nullptr;
            outcomes_.push_back(std::move(outcome));
            core_.jobFinished(std::move(lock), failed);
        });
    }

    // The next child to finish, in completion order; empty (false for void) when none is left.
    // A child's failure cancels and joins the others, then is rethrown; the group is then empty.
    NextResult next() {
        auto lock = core_.lock();
        if (!core_.waitForFinishedJob(lock)) {
            lock.unlock();
            core_.joinWorkers();
            return NextResult{};
        }
        Outcome outcome = std::move(outcomes_.front());
        outcomes_.pop_front();
        lock.unlock();
        if (outcome.error) {
            core_.cancelAndJoin();
            outcomes_.clear();  // no worker is left to touch them
            std::rethrow_exception(outcome.error);
        }
        if constexpr (std::is_void_v<T>) {
            return true;
        } else {
            return std::move(outcome.value);
        }
    }

    // Every remaining result in completion order (nothing for void); rethrows the first failure.
    auto waitForAll() {
        if constexpr (std::is_void_v<T>) {
            while (next()) {
            }
        } else {
            std::vector<T> results;
            while (auto value = next()) results.push_back(std::move(*value));
            return results;
        }
    }

    void cancelAll() { core_.cancel(); }
    bool isCancelled() const { return core_.isCancelled(); }

private:
    struct Outcome {
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
        std::exception_ptr error;
    };
    std::deque<Outcome> outcomes_;
    detail::TaskGroupCore core_;
};

}  // namespace platform::concurrency
