/*
 * Every session change runs behind one mutex. ensureSession opens a stream and yields 0.0, report
 * forwards clamped values, and finishSession or failSession ends the stream. Ending clears the
 * stored producer and stream, so the next ensureSession starts a fresh one.
 */
#include "speech/Shared/ProgressEmitter.h"

#include <algorithm>
#include <cmath>

namespace tessaro {

ProgressEmitter::ProgressStream ProgressEmitter::ensureSession() {
    std::lock_guard guard(mutex_);
    return startSession();
}

ProgressEmitter::ProgressStream ProgressEmitter::startSession() {
    if (streamStorage_) return *streamStorage_;
    auto [stream, producer] = ProgressStream::makeStream();
    continuation_ = producer;
    streamStorage_ = stream;
    isActive_ = true;
    // Yielded while the lock is still held, so 0.0 always comes before any report of this session.
    producer.yield(0.0);
    return stream;
}

void ProgressEmitter::report(double progress) {
    std::lock_guard guard(mutex_);
    if (!isActive_ || !continuation_) return;
    // For example, 1.4 is sent as 1.0 and -0.2 as 0.0.
    continuation_->yield(std::isnan(progress) ? progress : std::clamp(progress, 0.0, 1.0));
}

void ProgressEmitter::finishSession() {
    std::lock_guard guard(mutex_);
    if (!isActive_) return;
    if (continuation_) {
        continuation_->yield(1.0);
        continuation_->finish();
    }
    continuation_.reset();
    streamStorage_.reset();
    isActive_ = false;
}

void ProgressEmitter::failSession(std::exception_ptr error) {
    std::lock_guard guard(mutex_);
    if (continuation_) continuation_->finish(std::move(error));
    continuation_.reset();
    streamStorage_.reset();
    isActive_ = false;
}

}  // namespace tessaro
