#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace platform::concurrency {

// Why a stream's termination handler ran: its producer finished it (normally or with an error, or
// the last producer end was dropped), or its consumer stopped (dropped the stream, or was cancelled
// while reading).
enum class StreamTermination { finished, cancelled };

// The outcome of offering an element: buffered for the consumer, or refused because the stream
// had already ended.
enum class YieldResult { enqueued, terminated };

namespace detail {

// The state machine of a stream; the element buffer itself lives in the typed storage, under the
// same mutex.
class StreamCore {
public:
    std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

    bool acceptsElements(const std::unique_lock<std::mutex>&) const { return !isFinished_ && !isTerminated_; }
    // After an element was buffered under `lock`; releases the lock.
    void elementAdded(std::unique_lock<std::mutex>& lock);
    // Waits under `lock` for an element (true: the caller takes it) or the end (false, or the
    // stream's error rethrown once). Throws CancellationError, ending the stream for its
    // producers, when the calling task is or becomes cancelled.
    bool waitForElement(std::unique_lock<std::mutex>& lock);

    void finish(std::exception_ptr error);
    // The consumer stopped: buffered elements are dropped and producers are told.
    void terminate();
    void setOnTermination(std::function<void(StreamTermination)> handler);
    void setOnConsumerGone(std::function<void()> handler);
    // The last consumer handle was dropped: ends the stream, then runs the consumer-gone handler.
    void consumerGone();

    // Keep-alive tokens of the two ends: the last producer token finishes the stream, the last
    // consumer token terminates it.
    static std::shared_ptr<void> producerPresence(std::shared_ptr<StreamCore> core);
    static std::shared_ptr<void> consumerPresence(std::shared_ptr<StreamCore> core);

private:
    // Records the first termination and runs the handler once, outside the lock.
    void end(std::unique_lock<std::mutex>& lock, StreamTermination reason);

    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::size_t bufferedCount_ = 0;
    bool isFinished_ = false;
    bool isTerminated_ = false;
    std::exception_ptr error_;
    std::optional<StreamTermination> termination_;
    std::function<void(StreamTermination)> onTermination_;
    bool isConsumerGone_ = false;
    std::function<void()> onConsumerGone_;
};

}  // namespace detail

// An unbounded asynchronous stream: any number of producers (Continuation) offer elements that
// never wait for the consumer; one consumer at a time reads them in order with next(). It ends
// normally or with an error, which the consumer sees after every element buffered before it.
// Both ends are copyable handles to one shared stream.
template <class T>
class AsyncStream {
    struct Storage : detail::StreamCore {
        std::deque<T> buffer;
    };

public:
    // The producer end. Every member may be called from any thread and never blocks on the
    // consumer.
    class Continuation {
    public:
        // Buffers the element, or reports that the stream has already ended.
        YieldResult yield(T element) {
            auto lock = storage_->lock();
            if (!storage_->acceptsElements(lock)) return YieldResult::terminated;
            storage_->buffer.push_back(std::move(element));
            storage_->elementAdded(lock);
            return YieldResult::enqueued;
        }

        // Ends the stream, normally or with `error`; later calls and yields have no effect.
        void finish(std::exception_ptr error = nullptr) { storage_->finish(std::move(error)); }

        // Runs once when the stream ends: when it is finished or when its consumer stops. Runs on
        // the thread that ended it, or at once on this thread when it has already ended. Replaces
        // an earlier handler.
        void onTermination(std::function<void(StreamTermination)> handler) {
            storage_->setOnTermination(std::move(handler));
        }

        // Runs once the consumer is gone (its last handle dropped), after the termination
        // handler, on the thread that dropped it: the place to join the threads that feed the
        // stream, so that nothing of its producer outlives the consumer's handle. Runs at once
        // on this thread when the consumer is already gone. Replaces an earlier handler.
        void onConsumerGone(std::function<void()> handler) { storage_->setOnConsumerGone(std::move(handler)); }

    private:
        friend class AsyncStream;
        explicit Continuation(std::shared_ptr<Storage> storage)
            : storage_(storage), presence_(detail::StreamCore::producerPresence(std::move(storage))) {}
        std::shared_ptr<Storage> storage_;
        std::shared_ptr<void> presence_;
    };

    // A new stream and its producer end.
    static std::pair<AsyncStream, Continuation> makeStream() {
        auto storage = std::make_shared<Storage>();
        return {AsyncStream(storage), Continuation(storage)};
    }

    // Blocks until the next element (returned), the end (empty), or the error (rethrown once; the
    // stream then reads as ended). Throws CancellationError when the calling task is cancelled,
    // which stops the stream. Any thread; concurrent readers each get different elements.
    std::optional<T> next() {
        auto lock = storage_->lock();
        if (!storage_->waitForElement(lock)) return std::nullopt;
        T element = std::move(storage_->buffer.front());
        storage_->buffer.pop_front();
        return element;
    }

private:
    explicit AsyncStream(std::shared_ptr<Storage> storage)
        : storage_(storage), presence_(detail::StreamCore::consumerPresence(std::move(storage))) {}
    std::shared_ptr<Storage> storage_;
    std::shared_ptr<void> presence_;
};

}  // namespace platform::concurrency
