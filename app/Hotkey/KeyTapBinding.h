#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/desktop/KeyTaps.h"
#include "platform/system/RunLoop.h"

namespace morvane {

// Keeps one key tap installed: made at once when the desktop allows it, else tried again every
// 2 s until it is; turned on again when the desktop disables it. Main thread only.
class KeyTapBinding {
public:
    // Makes the tap; nothing when it cannot be made now.
    using Create = std::function<std::unique_ptr<platform::desktop::KeyTap>()>;

    static constexpr auto retryInterval = std::chrono::seconds(2);

    // The name starts the tap's "bound" and "disabled" lines ("ptt", "recovery-paste"); the
    // failure line is written once, at the first attempt that fails.
    KeyTapBinding(std::string name, std::string failureLine, Create create);

    // Makes the tap now or begins retrying.
    void start();
    // One attempt to make the tap; true when it exists now.
    bool attemptStart();
    // After the tap reported itself disabled (the event's type): logs it and turns the tap on
    // again; when it cannot come back, it is made anew by the retries.
    void reenable(platform::desktop::KeyEventType type);

    bool isBound() const { return tap_ != nullptr; }

private:
    void beginRetrying();

    const std::string name_;
    const std::string failureLine_;
    const Create create_;
    std::unique_ptr<platform::desktop::KeyTap> tap_;
    platform::system::RunLoopSource retryTimer_;
    bool loggedTapFailure_ = false;
};

}  // namespace morvane
