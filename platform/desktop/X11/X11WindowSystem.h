#pragma once

#include <memory>
#include <string>

#include "platform/desktop/WindowSystem.h"
#include "platform/system/RunLoop.h"

namespace platform::desktop::x11 {

// Displays from RandR monitors (primary first) with their visible frames from the work area
// (the whole monitor without a window manager), and floating windows: 32-bit ARGB,
// override-redirect and marked as notifications, mouse pass-through by an XFixes input shape.
// Only this adapter knows X11's coordinates (origin top-left of the root window, y down): every
// point and rectangle it hands out or takes is in screen coordinates, whose origin is the
// bottom-left corner of the primary monitor. An empty display name means DISPLAY. When the
// server cannot be reached there are no screens and no windows.
std::shared_ptr<WindowSystem> makeX11WindowSystem(std::string displayName, std::shared_ptr<system::RunLoop> loop);

}  // namespace platform::desktop::x11
