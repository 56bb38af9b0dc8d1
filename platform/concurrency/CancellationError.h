#pragma once

#include <exception>

namespace platform::concurrency {

// Thrown by cancellation points (checkCancellation, sleepFor, stream reads) when the current task
// has been cancelled.
class CancellationError : public std::exception {
public:
    const char* what() const noexcept override;
};

}  // namespace platform::concurrency
