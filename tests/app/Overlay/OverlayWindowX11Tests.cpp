/*
 * Checks the overlay window against a real X server. The fixture installs an X11 window system on
 * the process's main run loop, plus fake sounds, for the lifetime of each test, and puts the
 * previous ones back afterwards. The test drives the overlay through its states. It repeatedly
 * runs the main loop and polls the display through a probe until the orb window is mapped at the
 * anchor, drawn with a clear corner, and takes the pointer only near its centre. It then waits for
 * the window to be unmapped when hidden and removed once the overlay is destroyed.
 */
#include "app/Overlay/OverlayWindow.h"

#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "platform/desktop/Sounds.h"
#include "platform/desktop/WindowSystem.h"
#include "platform/desktop/X11/X11WindowSystem.h"
#include "platform/system/RunLoop.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/desktop/FakeDesktop.h"
#include "tests/support/desktop/FakeWindowSystem.h"
#include "tests/support/desktop/XDisplayProbe.h"
#include "tests/support/desktop/XvfbServer.h"
#include "tests/support/system/FakeRunLoop.h"

namespace morvane {
namespace {

using tessaro::testing::runLoopUntil;
using tessaro::testing::XDisplayProbe;

// The overlay on a virtual X server of 320 x 240 pixels, on the process's own main run loop.
class OverlayWindowOnX11 : public ::testing::Test {
protected:
    OverlayWindowOnX11() {
        // setWindowSystem hands back the system it replaces; that pointer is kept so the
        // destructor can reinstall it and later tests do not inherit this display.
        previousWindows = platform::desktop::setWindowSystem(
            platform::desktop::x11::makeX11WindowSystem(server.displayName(), platform::system::mainRunLoop()));
        previousSounds = platform::desktop::setSounds(std::make_shared<tessaro::testing::FakeSounds>());
    }
    // Restores in the destructor body, which runs before the members are destroyed, so the X11
    // window system is swapped out while its server still exists.
    ~OverlayWindowOnX11() override {
        platform::desktop::setWindowSystem(std::move(previousWindows));
        platform::desktop::setSounds(std::move(previousSounds));
    }

    tessaro::testing::TemporaryHome home;
    tessaro::testing::XvfbServer server;
    tessaro::testing::ScopedFakeDesktop desktop;
    // Declared after server because members are initialised in declaration order and the probe
    // connects to that server's display name; it is also destroyed before the server.
    XDisplayProbe probe{server.displayName()};
    std::shared_ptr<platform::desktop::WindowSystem> previousWindows;
    std::shared_ptr<platform::desktop::Sounds> previousSounds;
};

TEST_F(OverlayWindowOnX11, ShowsTheOrbAtTheAnchorAndTakesThePointerOnlyNearItsCentre) {
    auto& loop = *platform::system::mainRunLoop();
    std::optional<XDisplayProbe::TopLevelWindow> shown;
    {
        OverlayWindow overlay;
        overlay.set(OverlayState::idle());
        // Bottom right: x = 320 - 48 - 128 = 144, y up 18, so 240 - 18 - 128 = 94 pixels down.
        ASSERT_TRUE(runLoopUntil(loop, [&] {
            // Looks for the orb by its geometry, as an override-redirect window that is mapped,
            // rather than by id, since the id is only known once it is found.
            for (const auto& window : probe.topLevelWindows())
                if (window.isOverrideRedirect && window.isMapped && window.x == 144 && window.y == 94 &&
                    window.width == 128 && window.height == 128)
                    shown = window;
            return shown.has_value();
        }));
        // The orb is drawn into the window's centre; the corner stays clear.
        ASSERT_TRUE(runLoopUntil(loop, [&] {
            // The first poll only proves the window exists, so drawing is awaited separately; the
            // top byte of the probed value is treated as opacity.
            const auto centre = probe.pixel(shown->id, 64, 64);
            return centre && (*centre >> 24) != 0;
        }));
        EXPECT_EQ(probe.pixel(shown->id, 0, 0).value_or(1) >> 24, 0u);

        // Far from the centre the pointer falls through; near it the window takes it.
        probe.movePointer(150, 100);
        EXPECT_NE(probe.windowUnderPointer(), shown->id);
        probe.movePointer(208, 158);
        ASSERT_TRUE(runLoopUntil(loop, [&] { return probe.windowUnderPointer() == shown->id; }));

        // Hiding keeps the same window id and only unmaps it; destruction is checked after the
        // scope ends.
        overlay.set(OverlayState::hidden());
        ASSERT_TRUE(runLoopUntil(loop, [&] {
            for (const auto& window : probe.topLevelWindows())
                if (window.id == shown->id) return !window.isMapped;
            return false;
        }));
    }
    // Gone with the overlay.
    ASSERT_TRUE(runLoopUntil(loop, [&] {
        // Succeeds only once no top-level window carries the orb's id any more.
        for (const auto& window : probe.topLevelWindows())
            if (window.id == shown->id) return false;
        return true;
    }));
}

}  // namespace
}  // namespace morvane
