/*
 * Checks OverlayAnchor's name round trip and origin. origin places an overlay of a given size on a
 * screen's visible frame: at the bottom left, centre or right, or beside the caret. Coordinates
 * grow upward in y, so the bottom anchors sit just above the visible frame's lower edge.
 */
#include "app/Overlay/OverlayAnchor.h"

#include <optional>

#include <gtest/gtest.h>

#include "tests/support/desktop/FakeWindowSystem.h"

namespace morvane {
namespace {

using platform::desktop::Point;
using platform::desktop::Screen;

// Every anchor's raw name parses back to it; parsing is case-sensitive, and an empty name gives no
// anchor.
TEST(OverlayAnchorValues, RawValuesRoundTrip) {
    for (auto anchor : {OverlayAnchor::bottomLeft, OverlayAnchor::bottomCenter, OverlayAnchor::bottomRight,
                        OverlayAnchor::nearCaret})
        EXPECT_EQ(overlayAnchorNamed(rawValue(anchor)), anchor);
    EXPECT_EQ(rawValue(OverlayAnchor::nearCaret), "near_caret");
    EXPECT_EQ(overlayAnchorNamed("Near_Caret"), std::nullopt);
    EXPECT_EQ(overlayAnchorNamed(""), std::nullopt);
}

TEST(OverlayAnchorOrigin, PlacesEachAnchorOnTheVisibleFrame) {
    // Visible frame x 100..1100, y 40..840 (a panel at the bottom).
    const Screen screen = tessaro::testing::fakeScreen(1, {100, 0, 1000, 900}, {{100, 40, 1000, 800}});
    struct Case {
        const char* name;
        OverlayAnchor anchor;
        platform::desktop::Size size;
        std::optional<Point> caret;
        Point expected;
    };
    // Bottom anchors sit 48 points in horizontally and 18 up, so bottom left is (148, 58) and
    // bottom right x is 1100 - 128 - 48 = 924. Near the caret, the overlay is centred on the
    // caret's x and placed 12 above it, at (436, 312), then kept 8 inside the frame: caret y 790
    // gives 840 - 128 - 8 = 704. Without a caret, nearCaret falls back to bottom right.
    const Case cases[] = {
        {"bottom left", OverlayAnchor::bottomLeft, {128, 128}, std::nullopt, {148, 58}},
        {"bottom center", OverlayAnchor::bottomCenter, {128, 128}, std::nullopt, {536, 58}},
        {"bottom center strip", OverlayAnchor::bottomCenter, {220, 32}, std::nullopt, {490, 58}},
        {"bottom right", OverlayAnchor::bottomRight, {128, 128}, std::nullopt, {924, 58}},
        {"bottom right chip", OverlayAnchor::bottomRight, {256, 36}, std::nullopt, {796, 58}},
        {"near caret without caret", OverlayAnchor::nearCaret, {128, 128}, std::nullopt, {924, 58}},
        {"near caret", OverlayAnchor::nearCaret, {128, 128}, Point{500, 300}, {436, 312}},
        {"near caret at the top", OverlayAnchor::nearCaret, {128, 128}, Point{500, 790}, {436, 704}},
        {"near caret at the left", OverlayAnchor::nearCaret, {128, 128}, Point{120, 300}, {108, 312}},
        {"near caret at the right", OverlayAnchor::nearCaret, {128, 128}, Point{1090, 300}, {964, 312}},
        {"near caret below the frame", OverlayAnchor::nearCaret, {128, 128}, Point{500, -50}, {436, 48}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(origin(c.anchor, screen, c.size, c.caret), c.expected);
    }
}

// When the overlay is larger than the frame, the upper bound is applied last, so the origin ends
// up outside the frame.
TEST(OverlayAnchorOrigin, CaretClampLetsTheUpperBoundsWinOnATinyFrame) {
    const Screen tiny = tessaro::testing::fakeScreen(2, {0, 0, 100, 100});
    // x: max(50 - 64, 8) = 8, then min(100 - 128 - 8, 8) = -36; y likewise -36.
    EXPECT_EQ(clampedCaretOrigin({50, 50}, {128, 128}, tiny), (Point{-36, -36}));
}

}  // namespace
}  // namespace morvane
