#pragma once

#include <functional>

// The application's one way from any thread to the main thread.
namespace morvane::MainRunLoop {

// On the main thread the block runs at once, before perform returns. From any other thread it is
// queued on the main run loop and perform returns without waiting; queued blocks run on the main
// thread one at a time, in the order queued.
void perform(std::function<void()> block);

}  // namespace morvane::MainRunLoop
