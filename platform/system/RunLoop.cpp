/*
 * Implements the RunLoopSource handle, which invalidates its registration when reassigned or
 * destroyed, and the process-wide main loop, made lazily as a GLib loop under a mutex.
 */
#include "platform/system/RunLoop.h"

#include <mutex>
#include <utility>

#include "platform/system/GLibRunLoop.h"

namespace platform::system {

RunLoopSource::RunLoopSource(std::shared_ptr<Registration> registration)
    : registration_(std::move(registration)) {}

RunLoopSource& RunLoopSource::operator=(RunLoopSource&& other) noexcept {
    if (this != &other) {
        // The old registration is invalidated before the new one is taken.
        invalidate();
        registration_ = std::move(other.registration_);
    }
    return *this;
}

RunLoopSource::~RunLoopSource() { invalidate(); }

void RunLoopSource::invalidate() {
    if (registration_) registration_->invalidate();
}

bool RunLoopSource::isValid() const { return registration_ && registration_->isValid(); }

namespace {

std::mutex mainLoopMutex;
std::shared_ptr<RunLoop> mainLoop;

}  // namespace

std::shared_ptr<RunLoop> mainRunLoop() {
    std::lock_guard lock(mainLoopMutex);
    // After setMainRunLoop(nullptr) the next call makes a fresh GLib loop.
    if (!mainLoop) mainLoop = GLibRunLoop::makeMain();
    return mainLoop;
}

void setMainRunLoop(std::shared_ptr<RunLoop> loop) {
    std::lock_guard lock(mainLoopMutex);
    mainLoop = std::move(loop);
}

}  // namespace platform::system
