/*
 * Tests the X11 window system against an Xvfb server whose one display is 320 by 240 pixels, with
 * an XDisplayProbe as a second client that reads back top-level windows, pixels and the pointer,
 * and that changes the work area and monitors. Frames and points given to the window system are
 * y-up from the bottom of the primary screen, while the probe sees X root coordinates, y-down, so
 * each test checks the conversion both ways. Floating windows appear to the probe as
 * override-redirect top-level windows, and tests pump the run loop until the server shows the
 * state they expect.
 */
#include "platform/desktop/X11/X11WindowSystem.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system/GLibRunLoop.h"
#include "tests/support/desktop/XDisplayProbe.h"
#include "tests/support/desktop/XvfbServer.h"
#include "tests/support/system/FakeRunLoop.h"

namespace platform::desktop {
namespace {

using tessaro::testing::runLoopUntil;
using tessaro::testing::XDisplayProbe;
using tessaro::testing::XvfbServer;

// The test server's one display is 320 x 240 pixels.
class X11WindowSystemTest : public ::testing::Test {
protected:
    // The probe's view of our window, once the server has it as wanted.
    std::optional<XDisplayProbe::TopLevelWindow> overlayWhen(
        const std::function<bool(const XDisplayProbe::TopLevelWindow&)>& wanted) {
        // Polled each turn of the loop; among override-redirect windows the last one matching
        // wins, and the result stays empty if runLoopUntil gives up.
        std::optional<XDisplayProbe::TopLevelWindow> found;
        runLoopUntil(*loop, [&] {
            for (const auto& window : probe.topLevelWindows())
                if (window.isOverrideRedirect && wanted(window)) found = window;
            return found.has_value();
        });
        return found;
    }

    // Declared before the window system and the probe, which both connect to its display name.
    XvfbServer server;
    std::shared_ptr<system::GLibRunLoop> loop = std::make_shared<system::GLibRunLoop>();
    std::shared_ptr<WindowSystem> windows = x11::makeX11WindowSystem(server.displayName(), loop);
    XDisplayProbe probe{server.displayName()};
};

TEST_F(X11WindowSystemTest, ScreensComeFromTheMonitorsWithTheWorkAreaAsVisibleFrame) {
    auto screens = windows->screens();
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_EQ(screens[0].frame, (Rect{0, 0, 320, 240}));
    EXPECT_EQ(screens[0].visibleFrame, screens[0].frame);  // no window manager
    EXPECT_TRUE(screens[0].number.has_value());
    EXPECT_EQ(windows->mainScreen(), screens[0]);

    int changes = 0;
    // The callback counts changes for as long as observation is held.
    auto observation = windows->observeScreenChanges([&] { ++changes; });
    // A panel of 30 pixels at the top: the visible frame loses its top, in y-up coordinates.
    probe.setWorkArea(0, 30, 320, 210);
    ASSERT_TRUE(runLoopUntil(*loop, [&] { return changes > 0; }));
    screens = windows->screens();
    ASSERT_EQ(screens.size(), 1u);
    // The top 30 pixels are lost, so the height falls to 210 while the y-up origin stays at 0.
    EXPECT_EQ(screens[0].visibleFrame, (Rect{0, 0, 320, 210}));

    // An ended observation hears nothing more, while a live one does.
    observation.reset();
    const int seen = changes;
    int laterChanges = 0;
    // Registered after the first observation ended, so only this counter may move.
    auto later = windows->observeScreenChanges([&] { ++laterChanges; });
    probe.setWorkArea(0, 0, 320, 200);
    ASSERT_TRUE(runLoopUntil(*loop, [&] { return laterChanges > 0; }));
    EXPECT_EQ(changes, seen);
    // A work area 200 high from the top leaves 40 pixels at the bottom, so in y-up terms the
    // visible frame starts at 240 - 200 = 40.
    EXPECT_EQ(windows->screens()[0].visibleFrame, (Rect{0, 40, 320, 200}));
}

TEST_F(X11WindowSystemTest, WindowMapsAtTheConvertedGeometryAboveEverythingWithoutFocus) {
    auto window = windows->makeFloatingWindow();
    ASSERT_NE(window, nullptr);
    window->setFrame({10, 20, 128, 36});
    window->orderFront();
    // Visible as soon as orderFront returns, before the server shows the window mapped.
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->frame(), (Rect{10, 20, 128, 36}));
    // y up from the bottom: the top edge is 240 - (20 + 36) = 184 pixels down.
    const auto shown = overlayWhen([](const auto& w) { return w.isMapped && w.x == 10 && w.y == 184; });
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->width, 128u);
    EXPECT_EQ(shown->height, 36u);
    // A depth of 32 bits per pixel, which leaves room for the alpha the painter tests write.
    EXPECT_EQ(shown->depth, 32);

    window->orderOut();
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(overlayWhen([](const auto& w) { return !w.isMapped; }).has_value());
}

// Frame {100, 100, 64, 64} maps to root x 100 and y 240 - (100 + 64) = 76, and a pointer at root
// (130, 100) is (130, 240 - 100 = 140) in y-up terms; by default the pointer falls through the
// window.
TEST_F(X11WindowSystemTest, PointerPassesThroughUnlessTheWindowTakesTheMouse) {
    auto window = windows->makeFloatingWindow();
    ASSERT_NE(window, nullptr);
    std::vector<MouseEventType> events;
    window->setMouseHandler([&](MouseEventType type) { events.push_back(type); });
    window->setFrame({100, 100, 64, 64});  // root pixels x 100..163, y 76..139
    window->orderFront();
    const auto shown = overlayWhen([](const auto& w) { return w.isMapped && w.x == 100 && w.y == 76; });
    ASSERT_TRUE(shown.has_value());

    probe.movePointer(130, 100);
    EXPECT_TRUE(window->ignoresMouseEvents());
    EXPECT_NE(probe.windowUnderPointer(), shown->id);
    EXPECT_EQ(windows->mouseLocation(), (Point{130, 140}));

    window->setIgnoresMouseEvents(false);
    // Taking the mouse takes effect on the server some time later, so the pointer is moved again
    // each turn until the probe finds our window under it.
    ASSERT_TRUE(runLoopUntil(*loop, [&] {
        probe.movePointer(131, 100);
        return probe.windowUnderPointer() == shown->id;
    }));
    probe.pressButton(true);
    probe.movePointer(140, 110);
    probe.pressButton(false);
    // Press, move and release must come back as down, dragged and up, in that order.
    ASSERT_TRUE(runLoopUntil(*loop, [&] { return events.size() >= 3; }));
    EXPECT_EQ(events.front(), MouseEventType::leftMouseDown);
    EXPECT_EQ(events[1], MouseEventType::leftMouseDragged);
    EXPECT_EQ(events.back(), MouseEventType::leftMouseUp);

    window->setIgnoresMouseEvents(true);
    ASSERT_TRUE(runLoopUntil(*loop, [&] {
        probe.movePointer(132, 100);
        return probe.windowUnderPointer() != shown->id;
    }));
}

// strideBytes / 4 turns the byte stride into a count of 32-bit pixels per row; row 0 is opaque red
// and the other rows half-transparent green, read back at x 3 on rows 0 and 3.
TEST_F(X11WindowSystemTest, PainterFillsTheWindowsPixels) {
    auto window = windows->makeFloatingWindow();
    ASSERT_NE(window, nullptr);
    window->setFrame({0, 0, 8, 4});
    window->setPainter([](uint32_t* pixels, int width, int height, int strideBytes, const PixelRect&) {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                pixels[y * (strideBytes / 4) + x] = y == 0 ? 0xFFFF0000u : 0x80008000u;  // premultiplied
    });
    window->orderFront();
    const auto shown = overlayWhen([](const auto& w) { return w.isMapped && w.width == 8; });
    ASSERT_TRUE(shown.has_value());
    ASSERT_TRUE(runLoopUntil(*loop, [&] {
        return probe.pixel(shown->id, 3, 0) == 0xFFFF0000u && probe.pixel(shown->id, 3, 3) == 0x80008000u;
    }));
}

// Each paint call bumps the colour, so every pixel shows which pass last wrote it: the first full
// paint gives first, and the partial {2, 1, 3, 2} covers x 2 to 4 and y 1 to 2, so (3, 1) reads
// first + 1 while (1, 1) and (5, 2) keep first.
TEST_F(X11WindowSystemTest, APartialPaintChangesOnlyItsAreaAndRequestsAddUp) {
    auto window = windows->makeFloatingWindow();
    ASSERT_NE(window, nullptr);
    window->setFrame({0, 0, 8, 4});
    std::vector<PixelRect> painted;
    uint32_t colour = 0xFF000010u;
    window->setPainter([&](uint32_t* pixels, int, int, int strideBytes, const PixelRect& area) {
        painted.push_back(area);
        ++colour;
        for (int y = area.y; y < area.maxY(); ++y)
            for (int x = area.x; x < area.maxX(); ++x) pixels[y * (strideBytes / 4) + x] = colour;
    });
    window->orderFront();
    const auto shown = overlayWhen([](const auto& w) { return w.isMapped && w.width == 8; });
    ASSERT_TRUE(shown.has_value());
    // The far corner holding the current colour means the initial paint has reached the server.
    ASSERT_TRUE(runLoopUntil(*loop, [&] { return probe.pixel(shown->id, 7, 3) == colour; }));
    const uint32_t first = colour;

    painted.clear();
    window->setNeedsDisplay(PixelRect{2, 1, 3, 2});
    ASSERT_TRUE(runLoopUntil(*loop, [&] { return probe.pixel(shown->id, 3, 1) == first + 1; }));
    EXPECT_EQ(painted, (std::vector<PixelRect>{{2, 1, 3, 2}}));
    EXPECT_EQ(probe.pixel(shown->id, 1, 1), first);
    EXPECT_EQ(probe.pixel(shown->id, 5, 2), first);

    // Two areas asked for before a paint are painted together, cut to the window.
    painted.clear();
    window->setNeedsDisplay(PixelRect{0, 0, 1, 1});
    window->setNeedsDisplay(PixelRect{6, 3, 5, 5});
    ASSERT_TRUE(runLoopUntil(*loop, [&] { return probe.pixel(shown->id, 7, 3) == first + 2; }));
    // The requests {0, 0, 1, 1} and {6, 3, 5, 5} join to x 0 to 11 and y 0 to 8, and cut to the 8
    // by 4 window that is {0, 0, 8, 4}, painted in one call.
    EXPECT_EQ(painted, (std::vector<PixelRect>{{0, 0, 8, 4}}));
}

// No server on this display and a fake loop: queries come back empty or null, yet observing screen
// changes still returns an observation object.
TEST(X11WindowSystemWithoutServer, HasNoScreensAndNoWindows) {
    auto loop = std::make_shared<tessaro::testing::FakeRunLoop>();
    auto windows = x11::makeX11WindowSystem(":32767", loop);
    EXPECT_TRUE(windows->screens().empty());
    EXPECT_EQ(windows->mainScreen(), std::nullopt);
    EXPECT_EQ(windows->makeFloatingWindow(), nullptr);
    EXPECT_NE(windows->observeScreenChanges([] {}), nullptr);
}

}  // namespace
}  // namespace platform::desktop

namespace platform::desktop {
namespace {

// The primary right half becomes the origin, so the left half sits at x -160; root pointer (10,
// 40) reads as (10 - 160, 240 - 40) = (-150, 200), and the frame {10, 20, 50, 30} maps to root x
// 10 + 160 = 170 and y 240 - (20 + 30) = 190.
TEST_F(X11WindowSystemTest, PrimaryMonitorComesFirstAndSetsTheOrigin) {
    // Two halves of the root window as displays, the right one primary.
    probe.addMonitor("LEFT", 0, 0, 160, 240, false);
    probe.addMonitor("RIGHT", 160, 0, 160, 240, true);
    const auto screens = windows->screens();
    ASSERT_GE(screens.size(), 2u);
    EXPECT_EQ(screens[0].frame, (Rect{0, 0, 160, 240}));
    EXPECT_EQ(screens[0].number, std::nullopt);  // a monitor without outputs has no number
    bool hasLeft = false;
    for (const auto& screen : screens) hasLeft = hasLeft || screen.frame == Rect{-160, 0, 160, 240};
    EXPECT_TRUE(hasLeft);

    probe.movePointer(10, 40);
    EXPECT_EQ(windows->mouseLocation(), (Point{-150, 200}));
    auto window = windows->makeFloatingWindow();
    ASSERT_NE(window, nullptr);
    window->setFrame({10, 20, 50, 30});
    window->orderFront();
    EXPECT_TRUE(overlayWhen([](const auto& w) { return w.isMapped && w.x == 170 && w.y == 190; }).has_value());
}

}  // namespace
}  // namespace platform::desktop
