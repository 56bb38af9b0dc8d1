/*
 * Holds the shared state of a stream. Producers and the consumer meet under one mutex, a count
 * tracks the typed buffer, and a condition variable wakes waiting readers. Finishing, termination
 * and cancellation all go through end(), which records the first reason and runs the termination
 * handler once, outside the lock. Handlers that are set after their event run at once on the
 * caller's thread. The presence tokens are empty shared pointers whose deleters act when their
 * last copy drops.
 */
#include "platform/concurrency/AsyncStream.h"

#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/TaskContext.h"

namespace platform::concurrency::detail {

void StreamCore::elementAdded(std::unique_lock<std::mutex>& lock) {
    ++bufferedCount_;
    lock.unlock();
    changed_.notify_all();
}

bool StreamCore::waitForElement(std::unique_lock<std::mutex>& lock) {
    const std::stop_token cancellation = currentCancellationToken();
    const auto isReady = [this] { return isTerminated_ || bufferedCount_ > 0 || isFinished_; };
    // Skips the wait when already cancelled; the stop_token overload also returns early, with the
    // predicate still false, once a stop is requested.
    if (!cancellation.stop_requested()) changed_.wait(lock, cancellation, isReady);
    // Cancellation wins even over buffered elements: the stream is terminated so producers stop,
    // then the reader gets CancellationError.
    if (!isReady() || cancellation.stop_requested()) {
        isTerminated_ = true;
        end(lock, StreamTermination::cancelled);
        throw CancellationError();
    }
    if (isTerminated_) return false;
    if (bufferedCount_ > 0) {
        --bufferedCount_;
        return true;
    }
    // Reached only once the buffer is empty, so every element comes before the error; the exchange
    // hands it out once, and later reads report the end.
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    return false;
}

void StreamCore::finish(std::exception_ptr error) {
    auto lock = this->lock();
    // Only the first finish counts, and a finish after termination is ignored along with its
    // error.
    if (isFinished_ || isTerminated_) return;
    isFinished_ = true;
    error_ = std::move(error);
    end(lock, StreamTermination::finished);
}

void StreamCore::terminate() {
    auto lock = this->lock();
    isTerminated_ = true;
    end(lock, StreamTermination::cancelled);
}

void StreamCore::setOnTermination(std::function<void(StreamTermination)> handler) {
    auto lock = this->lock();
    if (!termination_) {
        onTermination_ = std::move(handler);
        return;
    }
    // Already ended: a handler set late still learns it, so its producer can stop.
    const StreamTermination reason = *termination_;
    lock.unlock();
    if (handler) handler(reason);
}

void StreamCore::setOnConsumerGone(std::function<void()> handler) {
    auto lock = this->lock();
    if (!isConsumerGone_) {
        onConsumerGone_ = std::move(handler);
        return;
    }
    lock.unlock();
    if (handler) handler();
}

void StreamCore::consumerGone() {
    // Terminating first makes the termination handler run before the consumer-gone handler.
    terminate();
    auto lock = this->lock();
    isConsumerGone_ = true;
    std::function<void()> handler = std::move(onConsumerGone_);
    onConsumerGone_ = nullptr;
    lock.unlock();
    if (handler) handler();
}

void StreamCore::end(std::unique_lock<std::mutex>& lock, StreamTermination reason) {
    // A later end only wakes waiters; the recorded reason and the handler stay those of the first
    // end.
    if (termination_) {
        lock.unlock();
        changed_.notify_all();
        return;
    }
    termination_ = reason;
    std::function<void(StreamTermination)> handler = std::move(onTermination_);
    onTermination_ = nullptr;
    lock.unlock();
    changed_.notify_all();
    if (handler) handler(reason);
}

std::shared_ptr<void> StreamCore::producerPresence(std::shared_ptr<StreamCore> core) {
    // With no producer left nothing can end the stream, and its consumer would wait forever.
    return std::shared_ptr<void>(nullptr, [core = std::move(core)](void*) { core->finish(nullptr); });
}

std::shared_ptr<void> StreamCore::consumerPresence(std::shared_ptr<StreamCore> core) {
    return std::shared_ptr<void>(nullptr, [core = std::move(core)](void*) { core->consumerGone(); });
}

}  // namespace platform::concurrency::detail
