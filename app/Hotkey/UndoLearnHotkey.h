#pragma once

#include <functional>

#include "app/Hotkey/HotkeyTap.h"

namespace morvane {

// Control+Option+Z (Ctrl+Alt+Z): calls onUndo, and consumes the key only when it returns true;
// otherwise the focused application receives it. Main thread only.
class UndoLearnHotkey {
public:
    explicit UndoLearnHotkey(std::function<bool()> onUndo);

    void start() { tap_.start(); }
    bool attemptStart() { return tap_.attemptStart(); }
    platform::desktop::KeyTapDecision handle(const platform::desktop::KeyEvent& event) { return tap_.handle(event); }

private:
    HotkeyTap tap_;
};

}  // namespace morvane
