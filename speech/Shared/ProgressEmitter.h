#pragma once

#include <exception>
#include <mutex>
#include <optional>

#include "platform/concurrency/AsyncStream.h"

namespace tessaro {

// Publishes the progress of one long operation at a time as a stream of fractions from 0.0 to 1.0.
// A session starts with 0.0 and ends with 1.0 and the end of the stream, or with an error. Every
// member may be called from any thread; calls run one at a time, and values reach the stream in
// the order the calls ran.
class ProgressEmitter {
public:
    using ProgressStream = platform::concurrency::AsyncStream<double>;

    ProgressEmitter() = default;
    ProgressEmitter(const ProgressEmitter&) = delete;
    ProgressEmitter& operator=(const ProgressEmitter&) = delete;

    // The current session's stream, starting a session (which yields 0.0) when none is open.
    // Every caller during one session gets the same stream.
    ProgressStream ensureSession();
    // Yields the progress clamped to 0.0...1.0 (NaN unchanged) while a session is open.
    void report(double progress);
    // Yields 1.0 and ends the stream normally; nothing when no session is open.
    void finishSession();
    // Ends the current stream, if any, with the error (no 1.0) and closes the session.
    void failSession(std::exception_ptr error);

private:
    ProgressStream startSession();

    // The stream's own lock is a leaf lock (it never calls out while held), so yielding under ours
    // keeps the values in call order without risking a deadlock.
    std::mutex mutex_;
    std::optional<ProgressStream::Continuation> continuation_;
    std::optional<ProgressStream> streamStorage_;
    bool isActive_ = false;
};

}  // namespace tessaro
