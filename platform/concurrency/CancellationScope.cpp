/*
 * Links a cancellation scope to the enclosing task for the length of one run.
 */
#include "platform/concurrency/CancellationScope.h"

namespace platform::concurrency {

// Members initialise in declaration order, so the link reads the enclosing token before context_
// replaces it.
CancellationScope::Activation::Activation(CancellationScope& scope)
    : parentLink_(detail::currentCancellationToken(), detail::ForwardCancellation{scope.source_}),
      context_(scope.source_.get_token(), detail::currentTaskLocals()) {}

}  // namespace platform::concurrency
