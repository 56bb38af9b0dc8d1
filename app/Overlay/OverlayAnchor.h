#pragma once

#include <optional>
#include <string_view>

#include "platform/desktop/WindowSystem.h"

namespace morvane {

// Where the overlay rests on its screen.
enum class OverlayAnchor { bottomLeft, bottomCenter, bottomRight, nearCaret };

// "bottom_left", "bottom_center", "bottom_right", "near_caret".
std::string_view rawValue(OverlayAnchor anchor);
// The anchor whose raw value is exactly the text.
std::optional<OverlayAnchor> overlayAnchorNamed(std::string_view rawValue);

// The anchored window origin on the screen's visible frame; near the caret only when there is
// a caret point, else where bottomRight puts it.
platform::desktop::Point origin(OverlayAnchor anchor, const platform::desktop::Screen& in,
                                platform::desktop::Size windowSize,
                                std::optional<platform::desktop::Point> caretPoint);
// Centred 12 points above the caret point, kept 8 points inside the visible frame.
platform::desktop::Point clampedCaretOrigin(platform::desktop::Point caretPoint, platform::desktop::Size windowSize,
                                            const platform::desktop::Screen& screen);

}  // namespace morvane
