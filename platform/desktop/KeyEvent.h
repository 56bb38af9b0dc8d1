#pragma once

#include <cstdint>

// Key events as the application reads them: the other platform's event types, virtual key codes
// and modifier flags, whatever the window system underneath reports.
namespace platform::desktop {

enum class KeyEventType : uint32_t {
    keyDown = 10,
    keyUp = 11,
    flagsChanged = 12,  // a modifier key went down or up; flags tell the state after it
    // The tap stopped delivering events; it stays off until enabled again.
    tapDisabledByTimeout = 0xFFFFFFFEu,
    tapDisabledByUserInput = 0xFFFFFFFFu,
};

// The bit of an event type in a tap's event mask.
constexpr uint64_t eventMaskBit(KeyEventType type) { return uint64_t{1} << static_cast<uint32_t>(type); }

// Virtual key codes: the position of the key on an ANSI keyboard.
namespace VirtualKey {
constexpr uint16_t a = 0, s = 1, d = 2, f = 3, h = 4, g = 5, z = 6, x = 7, c = 8, v = 9, b = 11, q = 12, w = 13,
                   e = 14, r = 15, y = 16, t = 17, o = 31, u = 32, i = 34, p = 35, l = 37, j = 38, k = 40, n = 45,
                   m = 46;
constexpr uint16_t digit1 = 18, digit2 = 19, digit3 = 20, digit4 = 21, digit6 = 22, digit5 = 23, digit9 = 25,
                   digit7 = 26, digit8 = 28, digit0 = 29;
constexpr uint16_t returnKey = 36, tab = 48, space = 49, deleteKey = 51, escape = 53;
constexpr uint16_t rightCommand = 54, command = 55, shift = 56, capsLock = 57, option = 58, control = 59,
                   rightShift = 60, rightOption = 61, rightControl = 62;
// A key without a virtual key code.
constexpr uint16_t unknown = 0xFFFF;
}  // namespace VirtualKey

// Modifier flags of a key event, as a bit set.
namespace ModifierFlags {
constexpr uint64_t alphaShift = 0x10000;  // Caps Lock
constexpr uint64_t shift = 0x20000;
constexpr uint64_t control = 0x40000;
constexpr uint64_t option = 0x80000;      // Alt, and AltGr where the layout has it
constexpr uint64_t command = 0x100000;    // Super
}  // namespace ModifierFlags

struct KeyEvent {
    KeyEventType type = KeyEventType::keyDown;
    uint16_t keyCode = VirtualKey::unknown;  // 0 for tap-disabled notifications
    uint64_t flags = 0;                      // ModifierFlags held with (or, for flagsChanged, after) the event
    bool isRepeat = false;                   // an automatic repeat of a held key
};

}  // namespace platform::desktop
