#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/Hotkey/KeyTapBinding.h"
#include "platform/desktop/KeyTaps.h"

namespace morvane {

// A filtering tap for one key with exactly Control and Option: a matching key down runs the
// action, and is consumed when the action says it acted on it. Main thread only.
class HotkeyTap {
public:
    // The action returns true when it acted on the key, which then never reaches the focused
    // application.
    HotkeyTap(uint16_t keyCode, std::string name, std::string failureLine, std::function<bool()> action);
    HotkeyTap(const HotkeyTap&) = delete;
    HotkeyTap& operator=(const HotkeyTap&) = delete;

    void start() { binding_.start(); }
    bool attemptStart() { return binding_.attemptStart(); }

    // Exactly Control and Option among Shift, Control, Option and Command; Caps Lock and the
    // other flags do not matter.
    static bool matches(const platform::desktop::KeyEvent& event, uint16_t keyCode);

    // What the tap hands over. A disabled tap is turned on again, as push-to-talk's is.
    platform::desktop::KeyTapDecision handle(const platform::desktop::KeyEvent& event);

private:
    KeyTapBinding binding_;
    const uint16_t keyCode_;
    const std::function<bool()> action_;
};

}  // namespace morvane
