/*
 * Holds a key tap made by a create function. start tries once, then retries on a repeating
 * main-run-loop timer until creation succeeds. A tap that was disabled and cannot be enabled again
 * is dropped and retried the same way.
 */
#include "app/Hotkey/KeyTapBinding.h"

#include <utility>

#include "app/AppLog.h"

namespace morvane {

KeyTapBinding::KeyTapBinding(std::string name, std::string failureLine, Create create)
    : name_(std::move(name)), failureLine_(std::move(failureLine)), create_(std::move(create)) {}

void KeyTapBinding::start() {
    if (!attemptStart()) beginRetrying();
}

bool KeyTapBinding::attemptStart() {
    if (auto tap = create_()) {
        tap_ = std::move(tap);
        return true;
    }
    // The failure line is logged once for the binding's whole life, not on every retry.
    if (!loggedTapFailure_) {
        loggedTapFailure_ = true;
        logLine(failureLine_);
    }
    return false;
}

void KeyTapBinding::reenable(platform::desktop::KeyEventType type) {
    logLine(name_ + " tap disabled (type=" + std::to_string(static_cast<uint32_t>(type)) + ") — re-enabling");
    // With no tap, or after a successful enable, there is nothing more to do.
    if (!tap_ || tap_->enable()) return;
    // Called from inside the tap's own handler; the layer keeps the call in progress safe.
    tap_.reset();
    beginRetrying();
}

void KeyTapBinding::beginRetrying() {
    // At most one retry timer runs at a time.
    if (retryTimer_.isValid()) return;
    retryTimer_ = platform::system::mainRunLoop()->scheduleTimer(retryInterval, true, [this] {
        if (!attemptStart()) return;
        logLine(name_ + " tap bound after permission grant");
        retryTimer_.invalidate();
    });
}

}  // namespace morvane
