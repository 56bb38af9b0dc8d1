#pragma once

#include <functional>

#include "app/Hotkey/HotkeyTap.h"

namespace morvane {

// Control+Option+V (Ctrl+Alt+V): calls onPaste and consumes the key. Main thread only.
class RecoveryPasteHotkey : public HotkeyTap {
public:
    explicit RecoveryPasteHotkey(std::function<void()> onPaste);
};

}  // namespace morvane
