#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "app/Overlay/OverlayModel.h"
#include "app/Overlay/OverlayState.h"
#include "platform/desktop/WindowSystem.h"

namespace morvane {

class SidecarConfig;

// The overlay's floating window: shows each state at its size and place (the configured anchor,
// or where the user dragged it), returns transient states to idle by itself, follows the
// display that holds the focused field while it rests, and lets the mouse through except near
// its centre. One per process, made and used on the main thread, with the process's window
// system, sounds and desktop and the main run loop as they are at creation.
class OverlayWindow {
public:
    static constexpr std::chrono::milliseconds insertedFlashDuration{350};
    static constexpr std::chrono::milliseconds errorFlashDuration{1800};
    static constexpr std::chrono::milliseconds recoveryFlashDuration{2400};
    static constexpr std::chrono::milliseconds learnedDwellDuration{4000};
    static constexpr std::chrono::milliseconds finalizingTimeout{12000};

    // Not shown until the first visible state.
    OverlayWindow();
    ~OverlayWindow();
    OverlayWindow(const OverlayWindow&) = delete;
    OverlayWindow& operator=(const OverlayWindow&) = delete;

    // Shows the state (hidden takes the window off the screen) and writes its log line.
    void set(const OverlayState& state);
    OverlayModel& model();

    // Where the user's drag left the window; once set it replaces the anchor.
    std::optional<platform::desktop::Point> pinnedOrigin() const;
    // The number of the screen the window was last placed on.
    std::optional<int64_t> activeScreenNumber() const;
    const SidecarConfig& config() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace morvane
