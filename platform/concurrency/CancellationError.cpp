/*
 * Gives the cancellation exception a fixed what() message.
 */
#include "platform/concurrency/CancellationError.h"

namespace platform::concurrency {

const char* CancellationError::what() const noexcept { return "CancellationError()"; }

}  // namespace platform::concurrency
