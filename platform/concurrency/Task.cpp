/*
 * Runs an unstructured task's body on its own thread and records how it ended. The body's outcome,
 * a normal return or an exception, is caught and posted to the shared state, which waiters block
 * on.
 */
#include "platform/concurrency/Task.h"

#include <thread>

namespace platform::concurrency::detail {

void TaskStateCore::markCompleted(std::exception_ptr error) {
    {
        std::lock_guard guard(mutex_);
        isCompleted_ = true;
        error_ = std::move(error);
    }
    completed_.notify_all();
}

void TaskStateCore::waitForCompletion() {
    std::unique_lock lock(mutex_);
    completed_.wait(lock, [this] { return isCompleted_; });
    // Every waiter gets the same stored exception; it is not cleared.
    if (error_) std::rethrow_exception(error_);
}

std::thread startUnstructuredTaskThread(const std::shared_ptr<TaskStateCore>& state, TaskLocalChain locals,
                                        std::function<void()> body) {
    return startTaskThread(state->cancellationToken(), std::move(locals), [state, body = std::move(body)]() mutable {
        std::exception_ptr error;
        try {
            body();
        } catch (...) {
            error = std::current_exception();
        }
        // What the task captured goes before anyone sees it end.
        body = nullptr;
        state->markCompleted(std::move(error));
    });
}

void launchUnstructuredTask(const std::shared_ptr<TaskStateCore>& state, TaskLocalChain locals,
                            std::function<void()> body) {
    // Nothing joins a detached thread; the state stays alive because the body's wrapper holds a
    // shared owner of it.
    startUnstructuredTaskThread(state, std::move(locals), std::move(body)).detach();
}

}  // namespace platform::concurrency::detail

