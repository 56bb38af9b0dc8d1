#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/desktop/KeyEvent.h"

namespace platform::desktop {

// One installed key tap. Destroying it removes the tap; its handler is not called afterwards.
class KeyTap {
public:
    virtual ~KeyTap() = default;
    // Turns the tap on again after it reported itself disabled. False when it cannot be (its
    // display went away); the tap then stays off.
    virtual bool enable() = 0;
};

// What a filtering tap does with an event it reported.
enum class KeyTapDecision { pass, consume };

// A key with exactly these modifiers (ModifierFlags among shift, control, option and command);
// Caps Lock and Num Lock may be on or off.
struct Hotkey {
    uint16_t keyCode = VirtualKey::unknown;
    uint64_t modifierFlags = 0;
};

// The keyboard taps of the user's session. Taps are made and their handlers run on the run loop
// the service was made for (the main run loop in the application).
class KeyTaps {
public:
    using ListenHandler = std::function<void(const KeyEvent&)>;
    using FilterHandler = std::function<KeyTapDecision(const KeyEvent&)>;

    virtual ~KeyTaps() = default;

    // A tap that sees every key event of the session whose type is in the mask (eventMaskBit)
    // and lets it pass unchanged; tap-disabled notifications are always reported. Nothing when
    // the tap cannot be made now (no display, no permission).
    virtual std::unique_ptr<KeyTap> listen(uint64_t eventMask, ListenHandler handler) = 0;

    // A tap whose handler decides, for each reported event, whether the focused application
    // receives it. The hotkey's events are reported; others may be too, so the handler checks
    // what it gets. Tap-disabled notifications are always reported (the decision is ignored).
    // Nothing when the tap cannot be made now (no display, the key taken by another client).
    virtual std::unique_ptr<KeyTap> filter(const Hotkey& hotkey, uint64_t eventMask, FilterHandler handler) = 0;
};

}  // namespace platform::desktop
