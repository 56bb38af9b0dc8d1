#pragma once

#include <cstdint>
#include <functional>

#include "app/Hotkey/KeyTapBinding.h"
#include "platform/desktop/KeyEvent.h"

namespace morvane {

// Watches one key without consuming anything and reports when it goes down and comes up. A
// modifier key (Right Option, key code 61, in run mode) is followed through its flag-changed
// events. Main thread only; the callbacks run inside the tap's handler.
class PushToTalk {
public:
    PushToTalk(uint16_t keyCode, std::function<void()> onPress, std::function<void()> onRelease);
    PushToTalk(const PushToTalk&) = delete;
    PushToTalk& operator=(const PushToTalk&) = delete;

    // Installs the tap now or begins retrying every 2 s.
    void start();
    bool attemptStart() { return binding_.attemptStart(); }

    // What the tap hands over.
    void handle(const platform::desktop::KeyEvent& event);

private:
    void firePress();
    void fireRelease();

    KeyTapBinding binding_;
    const uint16_t keyCode_;
    bool down_ = false;
    const std::function<void()> onPress_;
    const std::function<void()> onRelease_;
};

}  // namespace morvane
