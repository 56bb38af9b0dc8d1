#pragma once

#include "app/Overlay/OverlayState.h"
#include "platform/desktop/Drawing/Geometry.h"

namespace morvane {

// The overlay's size in points for a state: 128 x 128 for the orb states, 220 x 32 for the saved
// and error strips, 36 high and 188 + 8.5 per user-perceived character of the word (kept within
// 240 to 360) wide for a learned word, 1 x 1 when hidden.
platform::drawing::Size overlayStateSize(const OverlayState& state);

}  // namespace morvane
