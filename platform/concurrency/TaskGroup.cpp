/*
 * Implements the thread side of a task group. add() queues each job with the caller's task-local
 * values and starts a worker thread while fewer than the bound are running. Each worker takes jobs
 * from the front of the queue until it finds the queue empty, then marks itself exited. Jobs
 * report through jobFinished(), which counts the job, wakes waitForFinishedJob() and, on failure,
 * cancels the group. The next add() joins exited workers; joinWorkers() and cancelAndJoin() join
 * the rest, and the destructor calls cancelAndJoin().
 */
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
    // Done before taking the mutex, because joining blocks and joinExitedWorkers() locks the mutex
    // itself.
    joinExitedWorkers();
    std::lock_guard guard(mutex_);
    queued_.push_back(Job{std::move(job), currentTaskLocals()});
    ++undelivered_;
    // At the bound the job just waits in the queue. Workers decrement runningWorkers_ only under
    // this mutex and only after seeing an empty queue, so each counted worker will still see this
    // job.
    if (runningWorkers_ >= maxRunningTasks_) return;
    try {
        // The worker cannot touch its entry before this lock is released.
        Worker& worker = workers_.emplace_back();
        try {
            worker.thread = startTaskThread(cancellation_.token(), nullptr, [this, &worker] { workerLoop(worker); });
        } catch (...) {
            // Drops the entry that has no thread, so no join is ever attempted on it.
            workers_.pop_back();
            throw;
        }
        ++runningWorkers_;
    } catch (...) {
        // A running worker will take the job later; without one it would never run.
        if (runningWorkers_ > 0) return;
        // No worker exists to run the job, so its queuing and count are undone. Example: with none
        // running and a failed thread start, queued_ and undelivered_ return to what they were
        // before the call.
        queued_.pop_back();
        --undelivered_;
        throw;
    }
}

void TaskGroupCore::joinExitedWorkers() {
    std::list<Worker> exited;
    {
        std::lock_guard guard(mutex_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            // Taken before the splice, which moves the node at `it` into `exited`.
            auto next = std::next(it);
            if (it->hasExited) exited.splice(exited.end(), workers_, it);
            it = next;
        }
    }
    // Joined outside the lock; each of these threads has already left workerLoop or is about to.
    for (Worker& worker : exited) worker.thread.join();
}

void TaskGroupCore::workerLoop(Worker& self) {
    for (;;) {
        Job job;
        {
            std::lock_guard guard(mutex_);
            if (queued_.empty()) {
                // Decrementing and marking under the same lock add() checks means a job queued
                // after this moment starts a new worker instead of being stranded.
                --runningWorkers_;
                self.hasExited = true;
                return;
            }
            job = std::move(queued_.front());
            queued_.pop_front();
        }
        // The job runs outside the lock, with its own task-local values and the group's token.
        TaskContextScope context(cancellation_.token(), std::move(job.locals));
        job.run();
    }
}

void TaskGroupCore::jobFinished(std::unique_lock<std::mutex> lock, bool failed) {
    ++finished_;
    // Released before notifying, so the woken waiter can take the mutex at once.
    lock.unlock();
    changed_.notify_all();
    // Outside the lock: cancelling runs the children's wake-ups.
    if (failed) cancel();
}

bool TaskGroupCore::waitForFinishedJob(std::unique_lock<std::mutex>& lock) {
    // Example: two jobs added and one finished gives true, leaving finished_ 0 and undelivered_ 1;
    // the next call waits for the second job.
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
    // Every worker is joined, so no job is left running; zeroing both counts discards outcomes
    // nobody will collect, and a later waitForFinishedJob() returns false at once.
    undelivered_ = 0;
    finished_ = 0;
}

void TaskGroupCore::joinWorkers() {
    std::list<Worker> workers;
    {
        std::lock_guard guard(mutex_);
        // Takes every worker under the lock but joins outside it, because finishing jobs need the
        // mutex in jobFinished().
        workers.swap(workers_);
    }
    for (Worker& worker : workers) worker.thread.join();
}

}  // namespace platform::concurrency::detail
