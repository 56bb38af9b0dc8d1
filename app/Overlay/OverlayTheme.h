/*
 * A fixed sRGB palette for the overlay views, each colour built afresh by its function; the muted
 * and glow colours derive from foreground and tealBright by opacity, so changing a base colour
 * changes its variant too.
 */
#pragma once

#include "platform/desktop/Drawing/Geometry.h"

// The overlay's palette (sRGB).
namespace morvane::OverlayTheme {

using platform::drawing::Color;

inline Color background() { return Color::rgb255(20, 24, 28, 0.88); }
inline Color foreground() { return Color::rgb255(245, 243, 238); }
inline Color foregroundMuted() { return foreground().withOpacity(0.44); }
inline Color border() { return Color::white(0.08); }
inline Color borderStrong() { return Color::white(0.14); }
inline Color teal() { return Color::rgb255(14, 124, 118); }
inline Color tealBright() { return Color::rgb255(31, 179, 168); }
inline Color tealGlow() { return tealBright().withOpacity(0.42); }
inline Color rose() { return Color::rgb255(176, 82, 76); }
inline Color amber() { return Color::rgb255(198, 139, 31); }

}  // namespace morvane::OverlayTheme
