/*
 * Maps overlay anchors to and from their stored names through one table, and turns an anchor into
 * a window origin on a screen's visible frame. The three bottom anchors sit 18 points above the
 * frame's bottom. nearCaret defers to clampedCaretOrigin when a caret point is given.
 */
#include "app/Overlay/OverlayAnchor.h"

#include <algorithm>
#include <array>

namespace morvane {
namespace {

using platform::desktop::Point;
using platform::desktop::Screen;
using platform::desktop::Size;

constexpr std::array<std::pair<OverlayAnchor, std::string_view>, 4> anchorNames{{
    {OverlayAnchor::bottomLeft, "bottom_left"},
    {OverlayAnchor::bottomCenter, "bottom_center"},
    {OverlayAnchor::bottomRight, "bottom_right"},
    {OverlayAnchor::nearCaret, "near_caret"},
}};

constexpr double anchorSideInset = 48;
constexpr double anchorBottomInset = 18;
constexpr double caretGap = 12;
constexpr double caretScreenInset = 8;

}  // namespace

std::string_view rawValue(OverlayAnchor anchor) {
    for (const auto& [value, name] : anchorNames)
        if (value == anchor) return name;
    // A value outside the table reads as the default corner's name.
    return "bottom_right";
}

std::optional<OverlayAnchor> overlayAnchorNamed(std::string_view text) {
    for (const auto& [value, name] : anchorNames)
        if (name == text) return value;
    return std::nullopt;
}

Point origin(OverlayAnchor anchor, const Screen& in, Size windowSize, std::optional<Point> caretPoint) {
    const auto& visible = in.visibleFrame;
    const double bottom = visible.minY() + anchorBottomInset;
    switch (anchor) {
    case OverlayAnchor::bottomLeft: return {visible.minX() + anchorSideInset, bottom};
    case OverlayAnchor::bottomCenter: return {visible.midX() - windowSize.width / 2, bottom};
    case OverlayAnchor::nearCaret:
        if (caretPoint) return clampedCaretOrigin(*caretPoint, windowSize, in);
        break;
    case OverlayAnchor::bottomRight: break;
    }
    // Example: a frame 0 to 1440 wide and a window 300 wide give x = 1440 − 48 − 300 = 1092.
    // nearCaret without a caret lands here too.
    return {visible.maxX() - anchorSideInset - windowSize.width, bottom};
}

Point clampedCaretOrigin(Point caretPoint, Size windowSize, const Screen& screen) {
    const auto& visible = screen.visibleFrame;
    // The lower bounds first, so a frame too small for the window keeps it at the top and right.
    double x = std::max(caretPoint.x - windowSize.width / 2, visible.minX() + caretScreenInset);
    double y = std::max(caretPoint.y + caretGap, visible.minY() + caretScreenInset);
    // Example: caret (100, 500), window 300×60 and frame 0–1440 by 0–900 give x = max(−50, 8) = 8
    // and y = max(512, 8) = 512, then min(1132, 8) = 8 and min(832, 512) = 512.
    x = std::min(visible.maxX() - windowSize.width - caretScreenInset, x);
    y = std::min(visible.maxY() - windowSize.height - caretScreenInset, y);
    return {x, y};
}

}  // namespace morvane
