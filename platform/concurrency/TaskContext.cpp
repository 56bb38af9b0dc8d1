/*
 * Keeps each thread's current task in a thread-local record: a stop token and a shared, immutable
 * linked list of task-local bindings. Scopes swap that record in and restore it on destruction, so
 * they must end in reverse order of creation on the same thread. Lookups walk the list from the
 * innermost binding, so an inner binding of a key hides an outer one. Task threads install their
 * context before the body and keep it until the body's captures are destroyed.
 */
#include "platform/concurrency/TaskContext.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/concurrency/CancellationError.h"

namespace platform::concurrency {

namespace detail {

struct TaskLocalBinding {
    const void* key;
    std::shared_ptr<const void> value;
    TaskLocalChain next;
};

namespace {

struct CurrentTask {
    std::stop_token cancellation;
    TaskLocalChain locals;
};

// Default state: a token with no stop state, which never reports a stop, and an empty chain.
thread_local CurrentTask currentTask;

}  // namespace

std::stop_token currentCancellationToken() { return currentTask.cancellation; }

TaskLocalChain currentTaskLocals() { return currentTask.locals; }

TaskLocalScope::TaskLocalScope(const void* key, std::shared_ptr<const void> value) : saved_(currentTask.locals) {
    // Pushes a binding onto the front; the old chain is shared, not copied, so tasks holding it
    // see no change.
    currentTask.locals = std::make_shared<const TaskLocalBinding>(TaskLocalBinding{key, std::move(value), saved_});
}

TaskLocalScope::~TaskLocalScope() { currentTask.locals = std::move(saved_); }

const void* findTaskLocal(const void* key) {
    for (const TaskLocalBinding* binding = currentTask.locals.get(); binding; binding = binding->next.get()) {
        // Keys match by address only.
        if (binding->key == key) return binding->value.get();
    }
    return nullptr;
}

TaskContextScope::TaskContextScope(std::stop_token cancellation, TaskLocalChain locals)
    : savedCancellation_(std::exchange(currentTask.cancellation, std::move(cancellation))),
      savedLocals_(std::exchange(currentTask.locals, std::move(locals))) {}

TaskContextScope::~TaskContextScope() {
    currentTask.cancellation = std::move(savedCancellation_);
    currentTask.locals = std::move(savedLocals_);
}

LinkedCancellation::LinkedCancellation(const std::stop_token& parent) {
    // Runs the forward at once when the parent is already cancelled.
    link_.emplace(parent, ForwardCancellation{source_});
}

std::thread startTaskThread(std::stop_token cancellation, TaskLocalChain locals, std::function<void()> body) {
    return std::thread([cancellation = std::move(cancellation), locals = std::move(locals),
                        body = std::move(body)]() mutable {
        TaskContextScope scope(std::move(cancellation), std::move(locals));
        body();
        // The body (and what it captured) goes while the task context is still installed.
        body = nullptr;
    });
}

}  // namespace detail

void checkCancellation() {
    if (isCancelled()) throw CancellationError();
}

bool isCancelled() { return detail::currentTask.cancellation.stop_requested(); }

void sleepFor(std::chrono::nanoseconds duration) {
    const std::stop_token token = detail::currentTask.cancellation;
    checkCancellation();
    if (duration <= std::chrono::nanoseconds::zero()) return;
    std::mutex mutex;
    std::condition_variable_any wakeUp;
    std::unique_lock lock(mutex);
    // A deadline this far out would overflow the clock; wait for cancellation alone.
    constexpr auto longest = std::chrono::hours(24 * 365 * 100);
    const auto never = [] { return false; };
    if (duration >= longest) {
        wakeUp.wait(lock, token, never);
    } else {
        wakeUp.wait_for(lock, token, duration, never);
    }
    // A timeout without a stop returns normally; a stop requested during the wait throws.
    if (token.stop_requested()) throw CancellationError();
}

}  // namespace platform::concurrency
