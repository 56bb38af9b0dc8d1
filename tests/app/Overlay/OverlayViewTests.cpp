/*
 * Exercises the overlay's view helpers and its drawing: errorStripText shortens error messages,
 * overlayStateSize gives each OverlayState its window size, overlayShowsWaveOrb picks the states
 * drawn as the orb, and renderOverlay draws a state into an ImageSurface whose pixels are then
 * checked. Drawing is at three pixels per point, so each point coordinate in the pixel checks is
 * multiplied by three, with any margin added before scaling.
 */
#include "app/Overlay/OverlayView.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/Overlay/OverlayStateSize.h"
#include "platform/desktop/Drawing/ImageSurface.h"
#include "platform/desktop/Drawing/Layout.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RepeatedText.h"

namespace morvane {
namespace {

using platform::drawing::ImageSurface;
using platform::drawing::Pixel;

using tessaro::testing::repeatedText;

TEST(OverlayView, ErrorTextIsLowerCasedAndCutPast28Characters) {
    struct Case {
        std::string message;
        std::string shown;
    };
    // Lowercased form of the repeated input unit, letter and accent kept together; 30 such units
    // count as 30 characters and are cut to 26 plus the ellipsis.
    const std::string accented = "e\u0301";  // a letter and a combining accent: one character
    // Up to 28 characters stay whole; 29 become the first 26 plus an ellipsis, so a cut string is
    // 27 characters long. The precomposed capital takes two bytes each, yet 28 of them stay whole,
    // so the count is of characters, not bytes.
    const std::vector<Case> cases{
        {"Microphone unavailable", "microphone unavailable"},
        {"nothing transcribed", "nothing transcribed"},
        {"", ""},
        {repeatedText("A", 28), repeatedText("a", 28)},
        {repeatedText("A", 29), repeatedText("a", 26) + "\u2026"},
        {repeatedText("E\u0301", 30), repeatedText(accented, 26) + "\u2026"},
        {repeatedText("\xC3\x89", 28), repeatedText("\xC3\xA9", 28)},  // precomposed, whole at 28
    };
    for (const auto& c : cases) EXPECT_EQ(errorStripText(c.message), c.shown) << c.message;
}

TEST(OverlayView, StateSizesFollowTheWindowsRules) {
    struct Case {
        OverlayState state;
        double width, height;
    };
    // Each orb state is 128 by 128, the saved and error strips 220 by 32 and hidden 1 by 1; a
    // learned chip is 36 high and its width follows the word, held between 240 and 360, as the
    // raised and lowered cases show. The eight accented letters give the same 256 as the
    // eight-letter word although each has two code points.
    const std::vector<Case> cases{
        {OverlayState::idle(), 128, 128},
        {OverlayState::listening(), 128, 128},
        {OverlayState::finalizing(), 128, 128},
        {OverlayState::inserted(3, 400), 128, 128},
        {OverlayState::savedForRecovery(7), 220, 32},
        {OverlayState::error("x"), 220, 32},
        {OverlayState::hidden(), 1, 1},
        {OverlayState::learned(""), 240, 36},
        {OverlayState::learned("Walnut"), 240, 36},  // 239, raised
        {OverlayState::learned("Parakeet"), 256, 36},
        {OverlayState::learned(repeatedText("w", 20)), 358, 36},
        {OverlayState::learned(repeatedText("w", 21)), 360, 36},  // 366.5, lowered
        {OverlayState::learned("Pneumonoultramicroscopic"), 360, 36},
        {OverlayState::learned(repeatedText("e\u0301", 8)), 256, 36},  // characters, not code points
    };
    for (const auto& c : cases) {
        const auto size = overlayStateSize(c.state);
        EXPECT_DOUBLE_EQ(size.width, c.width) << c.state.description();
        EXPECT_DOUBLE_EQ(size.height, c.height) << c.state.description();
    }
}

// The four orb states are idle, listening, finalizing and inserted; each other state listed draws
// without the orb.
TEST(OverlayView, OrbOnlyForTheOrbStates) {
    for (const auto& state : {OverlayState::idle(), OverlayState::listening(), OverlayState::finalizing(),
                              OverlayState::inserted(1, 1)}) {
        EXPECT_TRUE(overlayShowsWaveOrb(state)) << state.description();
    }
    for (const auto& state : {OverlayState::hidden(), OverlayState::error("e"), OverlayState::savedForRecovery(1),
                              OverlayState::learned("w")}) {
        EXPECT_FALSE(overlayShowsWaveOrb(state)) << state.description();
    }
}

// Draws the overlay for a state at its size with `margin` points around it, at scale 3.
ImageSurface renderOverlay(const OverlayState& state, double margin) {
    OverlayModel model;
    model.setState(state);
    const auto size = overlayStateSize(state);
    tessaro::testing::LogCapture quiet;  // the orb's first-draw lines
    // frame gives the state's own size, padding adds the margin on every side, and the trailing 3
    // is the pixel scale.
    auto image = platform::drawing::renderImage(
        OverlayView(model).body(OverlayModel::Clock::now()).frame(size.width, size.height).padding(margin), 3);
    // A missing image ends the calling test through an exception naming the state.
    if (!image) throw std::runtime_error("no image for " + state.description());
    return std::move(*image);
}

TEST(OverlayView, HiddenShowsNothingAndIdleShowsTheOrbWithoutACapsule) {
    const ImageSurface hidden = renderOverlay(OverlayState::hidden(), 0);
    for (int y = 0; y < hidden.heightPixels(); ++y) {
        for (int x = 0; x < hidden.widthPixels(); ++x) EXPECT_EQ(hidden.pixel(x, y).alpha, 0);
    }
    const ImageSurface idle = renderOverlay(OverlayState::idle(), 0);
    // Idle is 128 points, so 384 pixels square, and (192, 192) is its centre.
    EXPECT_EQ(idle.pixel(192, 192).alpha, 255);  // the blob at the centre
    EXPECT_EQ(idle.pixel(6, 6).alpha, 0);        // no capsule in the corner
    EXPECT_EQ(idle.pixel(192, 6).alpha, 0);
}

TEST(OverlayView, StripsShowTheirBubbleColoursInsideTheCapsule) {
    struct Case {
        OverlayState state;
        Pixel bubble;
    };
    const std::vector<Case> cases{
        {OverlayState::error("Microphone unavailable"), {176, 82, 76, 255}},
        {OverlayState::savedForRecovery(7), {198, 139, 31, 255}},
    };
    for (const auto& c : cases) {
        const ImageSurface image = renderOverlay(c.state, 0);
        // The bubble's lower right, away from its highlight: bubble at (12, 10), 12 points wide.
        const Pixel bubble = image.pixel(63, 58);
        // Colour channels may be off by 2 from the expected bubble colour; alpha must be exactly
        // opaque.
        EXPECT_NEAR(bubble.red, c.bubble.red, 2) << c.state.description();
        EXPECT_NEAR(bubble.green, c.bubble.green, 2) << c.state.description();
        EXPECT_NEAR(bubble.blue, c.bubble.blue, 2) << c.state.description();
        EXPECT_EQ(bubble.alpha, 255);
        // The capsule's dark glass in the strip's middle.
        const Pixel glass = image.pixel(3 * 150, 3 * 4);
        EXPECT_GT(glass.alpha, 230) << c.state.description();
        EXPECT_LT(glass.red, 40) << c.state.description();
    }
}

// Light of the halo above the capsule: its premultiplied green.
int haloGreenAbove(const ImageSurface& image, double margin) {
    // With margin m the sample sits m + 110 points across and 5 points outside the capsule, inside
    // the margin; for a margin of 30 that is pixel (420, 75).
    const Pixel p = image.pixel(static_cast<int>(3 * (margin + 110)), static_cast<int>(3 * (margin - 5)));
    // Scaling green by alpha makes a faint pixel count as little light however bright its colour.
    return p.green * p.alpha / 255;
}

TEST(OverlayView, LearnedWordsHaloIsBrighterThanTheStrips) {
    const double margin = 30;
    const int learned = haloGreenAbove(renderOverlay(OverlayState::learned("Walnut"), margin), margin);
    const int saved = haloGreenAbove(renderOverlay(OverlayState::savedForRecovery(7), margin), margin);
    // At the same spot the learned chip's halo must beat the saved strip's by more than 3.
    EXPECT_GT(learned, saved + 3);
}

}  // namespace
}  // namespace morvane
