/*
 * Asks the main run loop whether the caller is on its thread, and then runs or queues the block.
 */
#include "app/MainRunLoop.h"

#include <utility>

#include "platform/system/RunLoop.h"

namespace morvane::MainRunLoop {

void perform(std::function<void()> block) {
    const auto loop = platform::system::mainRunLoop();
    if (loop->isLoopThread()) {
        block();
    } else {
        loop->enqueue(std::move(block));
    }
}

}  // namespace morvane::MainRunLoop
