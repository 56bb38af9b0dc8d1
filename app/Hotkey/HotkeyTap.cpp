/*
 * Wraps a KeyTapBinding whose create function installs a key-down filter for this key code with
 * Control and Option. Events from the filter go to handle, which turns a disabled tap on again,
 * checks that the modifiers match exactly, and lets the action decide whether the key is consumed.
 */
#include "app/Hotkey/HotkeyTap.h"

#include <utility>

#include "platform/desktop/Desktop.h"

namespace morvane {
namespace {

using platform::desktop::KeyEvent;
using platform::desktop::KeyEventType;
using platform::desktop::KeyTapDecision;
namespace ModifierFlags = platform::desktop::ModifierFlags;

constexpr uint64_t shortcutModifiers =
    ModifierFlags::shift | ModifierFlags::control | ModifierFlags::option | ModifierFlags::command;
// The four shortcut flags are compared against this exact pair; any further flag outside
// shortcutModifiers is masked off first.
constexpr uint64_t controlOption = ModifierFlags::control | ModifierFlags::option;

}  // namespace

// The create lambda reads keyCode_ only when start runs, after construction has finished, even
// though binding_ is initialized before keyCode_.
HotkeyTap::HotkeyTap(uint16_t keyCode, std::string name, std::string failureLine, std::function<bool()> action)
    : binding_(std::move(name), std::move(failureLine),
               [this] {
                   return platform::desktop::desktop()->keyTaps().filter(
                       {keyCode_, controlOption}, platform::desktop::eventMaskBit(KeyEventType::keyDown),
                       [this](const KeyEvent& event) { return handle(event); });
               }),
      keyCode_(keyCode),
      action_(std::move(action)) {}

bool HotkeyTap::matches(const KeyEvent& event, uint16_t keyCode) {
    // For example, Control, Option and Shift mask to three flags, which differ from controlOption,
    // so there is no match. Control, Option and Caps Lock mask to exactly controlOption and match.
    return event.keyCode == keyCode && (event.flags & shortcutModifiers) == controlOption;
}

KeyTapDecision HotkeyTap::handle(const KeyEvent& event) {
    if (event.type == KeyEventType::tapDisabledByTimeout || event.type == KeyEventType::tapDisabledByUserInput) {
        binding_.reenable(event.type);
        return KeyTapDecision::pass;
    }
    // Repeated key downs of a held shortcut match again.
    if (event.type != KeyEventType::keyDown || !matches(event, keyCode_)) return KeyTapDecision::pass;
    // A false answer passes the key on, so the focused application still receives it.
    return action_() ? KeyTapDecision::consume : KeyTapDecision::pass;
}

}  // namespace morvane
