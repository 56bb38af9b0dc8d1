#pragma once

#include <functional>

#include "app/Hotkey/HotkeyTap.h"

namespace morvane {

// Control+Option+V (Ctrl+Alt+V): calls onPaste and consumes the key. Main thread only.
class RecoveryPasteHotkey {
public:
    explicit RecoveryPasteHotkey(std::function<void()> onPaste);

    void start() { tap_.start(); }
    bool attemptStart() { return tap_.attemptStart(); }
    platform::desktop::KeyTapDecision handle(const platform::desktop::KeyEvent& event) { return tap_.handle(event); }

private:
    HotkeyTap tap_;
};

}  // namespace morvane
