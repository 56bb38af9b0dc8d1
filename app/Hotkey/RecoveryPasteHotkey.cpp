/*
 * Binds Control+Option+V to the recovery paste, with the failure text naming the permission the
 * tap needs.
 */
#include "app/Hotkey/RecoveryPasteHotkey.h"

#include <utility>

namespace morvane {

RecoveryPasteHotkey::RecoveryPasteHotkey(std::function<void()> onPaste)
    : HotkeyTap(platform::desktop::VirtualKey::v, "recovery-paste",
           "failed to create recovery-paste event tap — grant Accessibility in System Settings → Privacy & "
           "Security; it binds automatically once granted",
           [onPaste = std::move(onPaste)] {
               // Returning true consumes the key every time, whatever onPaste did.
               onPaste();
               return true;
           }) {}

}  // namespace morvane
