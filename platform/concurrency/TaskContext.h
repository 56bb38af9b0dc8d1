#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

// The current task of a thread: its cancellation token and its task-local bindings. Threads that
// run no task of ours see a task that is never cancelled and has nothing bound.
namespace platform::concurrency {

// Throws CancellationError when the current task has been cancelled. Any thread.
void checkCancellation();

// Whether the current task has been cancelled. Any thread.
bool isCancelled();

// Sleeps for the duration; ends early with CancellationError when the current task is cancelled
// (also when it already was). Any thread.
void sleepFor(std::chrono::nanoseconds duration);

namespace detail {

// Immutable chain of task-local bindings, innermost first; children share their parent's chain.
struct TaskLocalBinding;
using TaskLocalChain = std::shared_ptr<const TaskLocalBinding>;

std::stop_token currentCancellationToken();
TaskLocalChain currentTaskLocals();

// Makes `locals` plus one binding of `key` the calling thread's chain until destruction.
class TaskLocalScope {
public:
    TaskLocalScope(const void* key, std::shared_ptr<const void> value);
    ~TaskLocalScope();
    TaskLocalScope(const TaskLocalScope&) = delete;
    TaskLocalScope& operator=(const TaskLocalScope&) = delete;

private:
    TaskLocalChain saved_;
};

// The value bound to `key` in the calling thread's chain, or null; valid while that binding's
// scope lasts.
const void* findTaskLocal(const void* key);

// Installs a task context on the calling thread until destruction, then restores the previous one.
class TaskContextScope {
public:
    TaskContextScope(std::stop_token cancellation, TaskLocalChain locals);
    ~TaskContextScope();
    TaskContextScope(const TaskContextScope&) = delete;
    TaskContextScope& operator=(const TaskContextScope&) = delete;

private:
    std::stop_token savedCancellation_;
    TaskLocalChain savedLocals_;
};

// Cancels `target` when the token it is registered on is cancelled.
struct ForwardCancellation {
    std::stop_source target;
    void operator()() const { target.request_stop(); }
};

// A cancellation source that is also cancelled when `parent` is (a child task's cancellation).
class LinkedCancellation {
public:
    explicit LinkedCancellation(const std::stop_token& parent);
    LinkedCancellation(const LinkedCancellation&) = delete;
    LinkedCancellation& operator=(const LinkedCancellation&) = delete;

    void cancel() { source_.request_stop(); }
    bool isCancelled() const { return source_.stop_requested(); }
    std::stop_token token() const { return source_.get_token(); }

private:
    std::stop_source source_;
    // Declared after the source: dropped first, so the parent never reaches a dead source.
    std::optional<std::stop_callback<ForwardCancellation>> link_;
};

// Starts a thread that runs `body` under the given task context. `body` must not throw.
std::thread startTaskThread(std::stop_token cancellation, TaskLocalChain locals, std::function<void()> body);

}  // namespace detail
}  // namespace platform::concurrency
