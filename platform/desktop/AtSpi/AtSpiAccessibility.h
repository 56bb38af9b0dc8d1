#pragma once

#include <memory>

#include "platform/desktop/Accessibility.h"

namespace platform::desktop::atspi {

// The accessibility interface over the session's AT-SPI bus. It has no query for the focused
// element, so the last element that gained the focus is kept from focus events; those, and
// value-change events, arrive on GLib's default main context, which must be the main run loop.
// Without a bus every answer is nothing.
std::unique_ptr<Accessibility> makeAtSpiAccessibility();

}  // namespace platform::desktop::atspi
