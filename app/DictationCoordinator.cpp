/*
 * advance bumps the counter under the mutex and returns it; isCurrent compares a saved value
 * against it.
 */
#include "app/DictationCoordinator.h"

namespace morvane {

int64_t DictationCoordinator::advance() {
    std::lock_guard guard(lock_);
    return ++generation_;
}

bool DictationCoordinator::isCurrent(int64_t generation) const {
    std::lock_guard guard(lock_);
    return generation == generation_;
}

}  // namespace morvane
