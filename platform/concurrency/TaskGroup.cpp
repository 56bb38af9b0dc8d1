#include "platform/concurrency/TaskGroup.h"

#include <limits>
#include <stdexcept>

namespace platform::concurrency::detail {

TaskGroupCore::TaskGroupCore(std::optional<std::size_t> maxRunningTasks)
    : maxRunningTasks_(maxRunningTasks.value_or(std::numeric_limits<std::size_t>::max())),
      cancellation_(currentCancellationToken()) {
    if (maxRunningTasks_ == 0) throw std::invalid_argument("TaskGroup: maxRunningTasks must be at least 1");
}

TaskGroupCore::~TaskGroupCore() { cancelAndJoin(); }

void TaskGroupCore::add(std::function<void()> job) {
    std::lock_guard guard(mutex_);
    queued_.push_back(Job{std::move(job), currentTaskLocals()});
    ++undelivered_;
    if (runningWorkers_ >= maxRunningTasks_) return;
    try {
        workers_.push_back(startTaskThread(cancellation_.token(), nullptr, [this] { workerLoop(); }));
        ++runningWorkers_;
    } catch (...) {
        // A running worker will take the job later; without one it would never run.
        if (runningWorkers_ > 0) return;
        queued_.pop_back();
        --undelivered_;
        throw;
    }
}

void TaskGroupCore::workerLoop() {
    for (;;) {
        Job job;
        {
            std::lock_guard guard(mutex_);
            if (queued_.empty()) {
                --runningWorkers_;
                return;
            }
            job = std::move(queued_.front());
            queued_.pop_front();
        }
        TaskContextScope context(cancellation_.token(), std::move(job.locals));
        job.run();
    }
}

void TaskGroupCore::jobFinished(std::unique_lock<std::mutex> lock, bool failed) {
    ++finished_;
    lock.unlock();
    changed_.notify_all();
    // Outside the lock: cancelling runs the children's wake-ups.
    if (failed) cancel();
}

bool TaskGroupCore::waitForFinishedJob(std::unique_lock<std::mutex>& lock) {
    changed_.wait(lock, [this] { return finished_ > 0 || undelivered_ == 0; });
    if (finished_ == 0) return false;
    --finished_;
    --undelivered_;
    return true;
}

void TaskGroupCore::cancelAndJoin() {
    cancel();
    joinWorkers();
    std::lock_guard guard(mutex_);
    undelivered_ = 0;
    finished_ = 0;
}

void TaskGroupCore::joinWorkers() {
    std::vector<std::thread> workers;
    {
        std::lock_guard guard(mutex_);
        workers.swap(workers_);
    }
    for (std::thread& worker : workers) worker.join();
}

}  // namespace platform::concurrency::detail
