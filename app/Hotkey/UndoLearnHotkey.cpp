/*
 * Binds Control+Option+Z to undo-learn, passing onUndo straight through so its own result decides
 * whether the key is consumed.
 */
#include "app/Hotkey/UndoLearnHotkey.h"

#include <utility>

namespace morvane {

UndoLearnHotkey::UndoLearnHotkey(std::function<bool()> onUndo)
    : HotkeyTap(platform::desktop::VirtualKey::z, "undo-learn",
           "failed to create undo-learn event tap — grant Accessibility in System Settings → Privacy & Security; "
           "it binds automatically once granted",
           std::move(onUndo)) {}

}  // namespace morvane
