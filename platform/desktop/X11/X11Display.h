#pragma once

// Internal to the X11 desktop (and the tests' X clients): includes Xlib.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <X11/Xlib.h>

namespace platform::desktop::x11 {

struct DisplayCloser {
    void operator()(Display* display) const;
};
// A connection to an X server. Protocol errors never end the process: they are kept for an
// ErrorTrap or dropped; a lost connection marks the display lost instead of exiting.
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Nothing when the server cannot be reached. An empty name means DISPLAY.
DisplayPtr openDisplay(const std::string& name);

// True once the connection to the server broke; every later call on it does nothing.
bool isConnectionLost(Display* display);

// Catches the protocol errors of the requests made on one display during its life.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;
    // Waits for the server to handle every request made so far; the first error code caught
    // (0 for none, also after the connection broke, which callers check on its own).
    int sync();

private:
    Display* display_;
};

// The modifier bits of the keyboard's current modifier map.
struct ModifierMasks {
    unsigned alt = 0;      // the Alt and Meta keys
    unsigned level3 = 0;   // ISO_Level3_Shift and Mode_switch (AltGr)
    unsigned super = 0;
    unsigned numLock = 0;
    static ModifierMasks read(Display* display);
    // The flags of an event's X modifier state.
    uint64_t flags(unsigned state) const;
};

// The virtual key of an X key symbol (lower-case letters, digits, a few named keys and the
// modifiers), or VirtualKey::unknown.
uint16_t virtualKeyForKeysym(KeySym keysym);
// The key symbol of a virtual key, or NoSymbol.
KeySym keysymForVirtualKey(uint16_t keyCode);

struct ModifierKey {
    KeySym keysym;
    uint16_t keyCode;
    uint64_t flag;  // the ModifierFlags bit the key sets while held (none for Caps Lock)
};
// The modifier key of a key symbol (Alt_R and ISO_Level3_Shift are the right Option key).
std::optional<ModifierKey> modifierKey(KeySym keysym);
// The key symbol that types the scalar: Latin-1 directly, line breaks and tabs as their keys,
// the rest in the Unicode range of key symbols.
KeySym keysymForScalar(char32_t scalar);

// The first-level key symbol of a key code on the first group.
KeySym keysymOfKeycode(Display* display, unsigned keycode);

}  // namespace platform::desktop::x11
