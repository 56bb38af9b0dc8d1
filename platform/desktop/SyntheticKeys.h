#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/desktop/KeyEvent.h"

namespace platform::desktop {

// A key event to post as if typed on the keyboard.
struct SyntheticKeyEvent {
    uint16_t keyCode = VirtualKey::unknown;
    bool isKeyDown = true;
    // Exactly these modifiers (ModifierFlags) are down while the key is typed: held modifier keys
    // are released first.
    uint64_t flags = 0;
    // When not empty, the event types these UTF-16 code units instead of the key's own character.
    std::u16string unicodeString;
};

// Posting synthesized key events to the focused application. Called on the run loop the service
// was made for.
class SyntheticKeys {
public:
    virtual ~SyntheticKeys() = default;
    // A key event ready to be given flags or text; nothing when no event can be made now (no
    // display, or it cannot take synthesized input).
    virtual std::optional<SyntheticKeyEvent> makeKeyEvent(uint16_t keyCode, bool isKeyDown) = 0;
    // Posts the event. False when it could not be posted: the display went away, the key has
    // no key on this keyboard, or no spare key is left for the text.
    virtual bool post(const SyntheticKeyEvent& event) = 0;
};

}  // namespace platform::desktop
