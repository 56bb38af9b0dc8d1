#pragma once

#include <memory>
#include <string>

#include "platform/desktop/Desktop.h"
#include "platform/system/RunLoop.h"

namespace platform::desktop {

// The desktop of an X11 session: key taps on XInput2 raw events and passive key grabs,
// synthesized keys through XTest, the CLIPBOARD selection, accessibility over AT-SPI. Each service opens its own
// connection when first needed, and again after the server went away. An empty display name
// means DISPLAY. The run loop must be the one its users call from.
std::shared_ptr<Desktop> makeX11Desktop(std::string displayName, std::shared_ptr<system::RunLoop> loop);

}  // namespace platform::desktop
