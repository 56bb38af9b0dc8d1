#pragma once

#include <functional>

#include "app/Hotkey/HotkeyTap.h"

namespace morvane {

// Control+Option+Z (Ctrl+Alt+Z): calls onUndo, and consumes the key only when it returns true;
// otherwise the focused application receives it. Main thread only.
class UndoLearnHotkey : public HotkeyTap {
public:
    explicit UndoLearnHotkey(std::function<bool()> onUndo);
};

}  // namespace morvane
