/*
 * Drives OverlayWindow through fake window, screen, sound, accessibility and run-loop layers and
 * checks its frames, mouse handling, timers, chimes, drawing and stderr log lines.
 * OverlayWindowTest opens a temporary home, a log capture and the fake scopes; time moves only
 * through advance, which fires the fake run loop's timers, so delays, polls and flings are checked
 * to the millisecond. Tests set screens, the configuration file and the focused field before
 * makeOverlay; later changes reach the window through set, timers or screen-change notifications.
 * Window points use screen coordinates with y growing upward, while accessibility frames use a
 * top-left origin with y down.
 */
#include "app/Overlay/OverlayWindow.h"

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/AppPaths.h"
#include "app/Overlay/SidecarConfig.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/desktop/FakeDesktop.h"
#include "tests/support/desktop/FakeWindowSystem.h"
#include "tests/support/system/FakeRunLoop.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using platform::desktop::MouseEventType;
using platform::desktop::Point;
using platform::desktop::Rect;
using platform::desktop::Screen;
using tessaro::testing::fakeScreen;

// The primary display of the log line example; a second one to its right, taller, with a panel.
const Screen primaryDisplay = fakeScreen(1, {0, 0, 990, 875});
// The visible frame leaves a 24-point panel along the bottom, so a resting 128-point window at the
// bottom right sits at (990 + 1280 - 48 - 128, 24 + 18) = (2094, 42).
const Screen secondDisplay = fakeScreen(2, {990, 0, 1280, 1024}, Rect{990, 24, 1280, 1000});

class OverlayWindowTest : public ::testing::Test {
protected:
    // Each test starts with the primary display alone; tests that need others replace the list
    // before creating the overlay.
    OverlayWindowTest() { windows().setScreens({primaryDisplay}); }

    tessaro::testing::FakeWindowSystem& windows() { return windowScope.windows(); }
    tessaro::testing::FakeFloatingWindow& window() { return windows().window(); }
    Point origin() { return window().frame().origin(); }
    void advance(std::chrono::steady_clock::duration by) { loopScope.loop().advance(by); }

    // Replaces and destroys any earlier overlay, so each loop case gets a fresh window that reads
    // the current configuration and screens.
    OverlayWindow& makeOverlay() {
        overlay = std::make_unique<OverlayWindow>();
        return *overlay;
    }

    // Sets both access and modification time to the given second; callers pass a larger value for
    // each rewrite so a changed file also carries a newer time.
    void writeConfig(const std::string& contents, int modificationSeconds) {
        const auto path = AppPaths::configurationFile();
        tessaro::testing::writeFileContents(path, contents);
        const timespec times[2] = {{modificationSeconds, 0}, {modificationSeconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    // Focuses a field whose accessibility frame (top-left origin, y down) is the given one.
    void focusField(platform::desktop::ElementFrame frame) {
        auto element = std::make_shared<tessaro::testing::FakeAccessibilityElement>();
        element->frame = frame;
        desktopScope.desktop().access.focused = element;
    }

    // Keeps only captured stderr lines that begin with "overlay ", dropping the orb's and any
    // other output.
    std::vector<std::string> overlayLines() const {
        std::vector<std::string> lines;
        std::istringstream text(log.standardErrorText());
        for (std::string line; std::getline(text, line);)
            if (line.starts_with("overlay ")) lines.push_back(line);
        return lines;
    }

    // A press at the mouse location, moves to each point after the interval, and a release.
    void drag(Point from, const std::vector<Point>& path, std::chrono::milliseconds interval) {
        windows().mouse = from;
        window().sendMouse(MouseEventType::leftMouseDown);
        for (const auto& point : path) {
            advance(interval);
            windows().mouse = point;
            window().sendMouse(MouseEventType::leftMouseDragged);
        }
        window().sendMouse(MouseEventType::leftMouseUp);
    }

    void runFlingToRest() {
        // Steps at about 60 frames a second for at most 1000 frames, roughly 16.7 seconds,
        // stopping once a pinned origin is reported; it never fails by itself, so callers check
        // the pin afterwards.
        for (int i = 0; i < 1000 && !overlay->pinnedOrigin(); ++i) advance(std::chrono::nanoseconds(16'666'667));
    }

    tessaro::testing::TemporaryHome home;
    tessaro::testing::LogCapture log;
    tessaro::testing::ScopedFakeMainRunLoop loopScope;
    tessaro::testing::ScopedFakeWindowSystem windowScope;
    tessaro::testing::ScopedFakeDesktop desktopScope;
    // Members are destroyed in reverse order, so the overlay goes first while the fake desktop,
    // window system, run loop, log capture and home it uses still exist.
    std::unique_ptr<OverlayWindow> overlay;
};

TEST_F(OverlayWindowTest, CreationPlacesTheHiddenWindowAtTheDefaultAnchor) {
    auto& overlay = makeOverlay();
    EXPECT_EQ(overlay.model().state(), OverlayState::hidden());
    EXPECT_FALSE(window().isVisible());
    EXPECT_TRUE(window().ignoresMouseEvents());
    EXPECT_EQ(overlay.config().overlayAnchor, OverlayAnchor::bottomRight);
    // A 1-point window at bottomRight: 990 - 48 - 1, 18.
    EXPECT_EQ(window().frame(), (Rect{941, 18, 1, 1}));
    EXPECT_EQ(overlay.activeScreenNumber(), 1);
    // Creation writes no overlay line.
    EXPECT_TRUE(overlayLines().empty());
}

TEST_F(OverlayWindowTest, EachStateHasItsSizeAndEffect) {
    auto& overlay = makeOverlay();
    struct Case {
        const char* name;
        OverlayState state;
        double width;
        double height;
        std::optional<WaveOrbFlash> flash;
    };
    // Each case starts from hidden and waits 1 ms, so a flash started by the new state gets a new
    // start time; only inserted flashes success and only error flashes error, and the others leave
    // the start as it was.
    const Case cases[] = {
        {"idle", OverlayState::idle(), 128, 128, std::nullopt},
        {"listening", OverlayState::listening(), 128, 128, std::nullopt},
        {"finalizing", OverlayState::finalizing(), 128, 128, std::nullopt},
        {"inserted", OverlayState::inserted(3, 412), 128, 128, WaveOrbFlash::success},
        {"saved", OverlayState::savedForRecovery(5), 220, 32, std::nullopt},
        {"error", OverlayState::error("Microphone unavailable"), 220, 32, WaveOrbFlash::error},
        {"learned, 6 characters", OverlayState::learned("Tessar"), 240, 36, std::nullopt},
        {"learned, 8 characters", OverlayState::learned("Kubernet"), 256, 36, std::nullopt},
        {"learned, 20 characters", OverlayState::learned(std::string(20, 'w')), 358, 36, std::nullopt},
        {"learned, 21 characters", OverlayState::learned(std::string(21, 'w')), 360, 36, std::nullopt},
        {"learned, empty", OverlayState::learned(""), 240, 36, std::nullopt},
        // Eight user-perceived characters, two of them several code points each.
        {"learned, clusters", OverlayState::learned("Cafe\u0301s\U0001F469\u200D\U0001F4BBxy"), 256, 36,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        overlay.set(OverlayState::hidden());
        const auto flashBefore = overlay.model().flashStart();
        advance(1ms);
        overlay.set(c.state);
        EXPECT_EQ(overlay.model().state(), c.state);
        EXPECT_TRUE(window().isVisible());
        EXPECT_EQ(window().frame().size(), (platform::desktop::Size{c.width, c.height}));
        if (c.flash) {
            EXPECT_EQ(overlay.model().activeFlash(), c.flash);
            EXPECT_NE(overlay.model().flashStart(), flashBefore);
        } else {
            EXPECT_EQ(overlay.model().flashStart(), flashBefore);
        }
    }
}

TEST_F(OverlayWindowTest, LogLineHasTheStateFrameAndScreen) {
    writeConfig("overlay_anchor = near_caret\n", 1'700'000'000);
    // Caret point (862 + 100 / 2, 875 - 767) = (912, 108): origin (912 - 64, 108 + 12).
    focusField({862, 767, 100, 20});
    auto& overlay = makeOverlay();
    overlay.set(OverlayState::listening());
    overlay.set(OverlayState::hidden());
    // The quotes in the message come back escaped inside the state's description in the log line.
    overlay.set(OverlayState::error("no \"mic\""));
    const auto lines = overlayLines();
    // Hidden writes no line, so listening and error give exactly two.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "overlay listening: origin=(848.0, 120.0) size=(128.0x128.0) pinned=nil screen=1 "
              "visible=(0.0, 0.0, 990.0, 875.0)");
    EXPECT_TRUE(lines[1].starts_with("overlay error(message: \"no \\\"mic\\\"\"): origin=")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("size=(220.0x32.0) pinned=nil screen=1 visible=(0.0, 0.0, 990.0, 875.0)"))
        << lines[1];

    // Off every screen: no screen part.
    windows().setScreens({});
    overlay.set(OverlayState::idle());
    EXPECT_TRUE(overlayLines().back().ends_with("pinned=nil screen=<none>")) << overlayLines().back();
}

TEST_F(OverlayWindowTest, TransientStatesReturnToIdleAfterTheirDelay) {
    auto& overlay = makeOverlay();
    struct Case {
        const char* name;
        OverlayState state;
        std::chrono::milliseconds delay;
    };
    // Each case sets idle first; the state must still hold 1 ms before its delay and become idle,
    // at 128 by 128, exactly at it, so finalizing's 12 seconds acts as a timeout.
    const Case cases[] = {
        {"inserted", OverlayState::inserted(2, 100), 350ms},
        {"saved for recovery", OverlayState::savedForRecovery(4), 2400ms},
        {"error", OverlayState::error("x"), 1800ms},
        {"learned", OverlayState::learned("word"), 4000ms},
        {"finalizing times out", OverlayState::finalizing(), 12000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        overlay.set(OverlayState::idle());
        overlay.set(c.state);
        advance(c.delay - 1ms);
        EXPECT_EQ(overlay.model().state(), c.state);
        advance(1ms);
        EXPECT_EQ(overlay.model().state(), OverlayState::idle());
        EXPECT_EQ(window().frame().size(), (platform::desktop::Size{128, 128}));
    }
}

TEST_F(OverlayWindowTest, EverySetCancelsThePendingTimers) {
    auto& overlay = makeOverlay();
    // Learned 0.2 s after inserted stays its own 4 s.
    overlay.set(OverlayState::inserted(1, 10));
    advance(200ms);
    overlay.set(OverlayState::learned("word"));
    advance(3999ms);
    EXPECT_EQ(overlay.model().state(), OverlayState::learned("word"));
    advance(1ms);
    EXPECT_EQ(overlay.model().state(), OverlayState::idle());

    // Finalizing replaced by inserted never times out.
    overlay.set(OverlayState::finalizing());
    advance(1s);
    // Listening cancels inserted's 350 ms return to idle at once, and listening has no timer, so
    // it holds for the whole 20 seconds.
    overlay.set(OverlayState::inserted(1, 10));
    overlay.set(OverlayState::listening());
    advance(20s);
    EXPECT_EQ(overlay.model().state(), OverlayState::listening());

    // Hidden cancels both without a line of its own.
    overlay.set(OverlayState::finalizing());
    overlay.set(OverlayState::error("x"));
    overlay.set(OverlayState::finalizing());
    const size_t linesBefore = overlayLines().size();
    overlay.set(OverlayState::hidden());
    EXPECT_FALSE(window().isVisible());
    EXPECT_EQ(overlayLines().size(), linesBefore);
    advance(20s);
    EXPECT_EQ(overlay.model().state(), OverlayState::hidden());
    EXPECT_EQ(overlayLines().size(), linesBefore);
    EXPECT_EQ(loopScope.loop().scheduledTimers(), 3u);  // only the three repeating ones
}

TEST_F(OverlayWindowTest, LearnedChimeRestartsAndMayBeAbsent) {
    auto& shown = makeOverlay();
    // The fake sound records its calls in order and counts its plays.
    auto& sound = *windowScope.sounds().sound;
    shown.set(OverlayState::learned("one"));
    EXPECT_EQ(sound.calls, (std::vector<std::string>{"play"}));
    shown.set(OverlayState::learned("two"));  // still playing: stopped, then played from the start
    EXPECT_EQ(sound.calls, (std::vector<std::string>{"play", "stop", "play"}));
    shown.set(OverlayState::idle());
    EXPECT_EQ(sound.plays, 2);

    // Without the sound the chip shows as usual.
    overlay.reset();
    // The fixture's overlay was destroyed before this second fake window system scope opens, and
    // the overlay below uses this scope's window and sounds.
    tessaro::testing::ScopedFakeWindowSystem silent;
    silent.windows().setScreens({primaryDisplay});
    // With no sound available the request for "Glass" finds nothing and nothing plays, yet the
    // chip still takes its 240 by 36 size.
    silent.sounds().available.clear();
    OverlayWindow quiet;
    quiet.set(OverlayState::learned("word"));
    EXPECT_EQ(silent.windows().window().frame().size(), (platform::desktop::Size{240, 36}));
    EXPECT_EQ(silent.sounds().sound->plays, 0);
    EXPECT_EQ(silent.sounds().requests, (std::vector<std::string>{"Glass"}));
}

TEST_F(OverlayWindowTest, AChimeThatCannotPlayIsLoggedOnce) {
    auto& overlay = makeOverlay();
    // Each learned word still tries to play, three plays counted, but the failure reaches stderr
    // only once.
    windowScope.sounds().sound->canPlay = false;
    for (const char* word : {"one", "two", "three"}) overlay.set(OverlayState::learned(word));
    EXPECT_EQ(windowScope.sounds().sound->plays, 3);
    const std::string errors = log.standardErrorText();
    const std::string line = "overlay chime unavailable: no sound device could play it\n";
    // A second search starting just past the first match must find nothing.
    const size_t first = errors.find(line);
    EXPECT_NE(first, std::string::npos) << errors;
    EXPECT_EQ(errors.find(line, first + 1), std::string::npos) << errors;
    EXPECT_EQ(window().frame().size(), (platform::desktop::Size{240, 36}));
}

TEST_F(OverlayWindowTest, PlacesEachAnchorClampedIntoTheVisibleFrame) {
    // A panel of 40 points at the bottom and 30 at the right.
    const Screen panelled = fakeScreen(7, {0, 0, 1200, 900}, Rect{0, 40, 1170, 860});
    windows().setScreens({panelled});
    struct Case {
        const char* config;
        OverlayState state;
        Point expected;
    };
    // Worked from the visible frame (0, 40, 1170, 860) with 48 points at the side and 18 at the
    // bottom: bottom right is (1170 - 48 - 128, 40 + 18) = (994, 58), bottom centre (1170 - 128) /
    // 2 = 521 or (1170 - 220) / 2 = 475 for a strip, and the 256-wide chip 1170 - 48 - 256 = 866.
    // An empty file puts the 220-wide error at 902, the bottom-right default.
    const Case cases[] = {
        {"overlay_anchor = bottom_left", OverlayState::idle(), {48, 58}},
        {"overlay_anchor = bottom_center", OverlayState::idle(), {521, 58}},
        {"overlay_anchor = bottom_center", OverlayState::savedForRecovery(1), {475, 58}},
        {"overlay_anchor = bottom_right", OverlayState::idle(), {994, 58}},
        {"overlay_anchor = bottom_right", OverlayState::learned("Kubernet"), {866, 58}},
        {"", OverlayState::error("x"), {902, 58}},
        // No focused field: near the caret falls back to the bottom right.
        {"overlay_anchor = near_caret", OverlayState::listening(), {994, 58}},
    };
    // Each case writes a newer time, and makeOverlay builds a new window that reads the file.
    int modified = 1'700'000'000;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.config) + " " + c.state.description());
        writeConfig(c.config, ++modified);
        auto& overlay = makeOverlay();
        overlay.set(c.state);
        EXPECT_EQ(origin(), c.expected);
        EXPECT_EQ(overlay.activeScreenNumber(), 7);
    }
}

TEST_F(OverlayWindowTest, NearCaretFollowsTheFocusedField) {
    writeConfig("overlay_anchor = near_caret\n", 1'700'000'000);
    windows().setScreens({primaryDisplay, secondDisplay});
    struct Case {
        const char* name;
        platform::desktop::ElementFrame field;
        Point expected;
        int64_t screen;
    };
    // Near the caret the window is centred on the field's horizontal middle and set 12 points
    // above its top after y is flipped with 875: the first field gives (400 - 64, 875 - 500 + 12)
    // = (336, 387). The right-edge field would start at 2250 - 64 = 2186 and is pulled back to 990
    // + 1280 - 128 - 8 = 2134, 8 points inside the visible edge.
    const Case cases[] = {
        {"above the field", {300, 500, 200, 30}, {336, 387}, 1},
        // Caret at y 875: lowered to 875 - 128 - 8, over the field.
        {"field at the top", {300, 0, 200, 30}, {336, 739}, 1},
        // Converted with the first screen's top (875) although the field is on the second one.
        {"field on the second display", {1500, 100, 200, 30}, {1536, 787}, 2},
        {"field at the second display's right edge", {2200, 100, 100, 30}, {2134, 787}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        focusField(c.field);
        auto& overlay = makeOverlay();
        overlay.set(OverlayState::listening());
        EXPECT_EQ(origin(), c.expected);
        EXPECT_EQ(overlay.activeScreenNumber(), c.screen);
    }
}

TEST_F(OverlayWindowTest, FrozenStatesKeepThePlaceUntilTheResizeCompletes) {
    auto& overlay = makeOverlay();
    overlay.set(OverlayState::idle());
    // (990 - 48 - 128, 18).
    EXPECT_EQ(origin(), (Point{814, 18}));
    // The visible frame shrinks without a notification.
    windows().setScreens({fakeScreen(1, {0, 0, 990, 875}, Rect{0, 50, 900, 825})});
    overlay.set(OverlayState::listening());  // from idle: placed at once
    // The shrunk visible frame gives (900 - 48 - 128, 50 + 18) = (724, 68).
    EXPECT_EQ(origin(), (Point{724, 68}));
    advance(1s);
    windows().setScreens({primaryDisplay});
    overlay.set(OverlayState::finalizing());  // frozen to frozen: not moved by set
    EXPECT_EQ(origin(), (Point{724, 68}));
    advance(179ms);
    EXPECT_EQ(origin(), (Point{724, 68}));
    advance(1ms);  // the resize's completion places it on the current screen
    EXPECT_EQ(origin(), (Point{814, 18}));
}

TEST_F(OverlayWindowTest, ConfigurationChangesMoveTheWindowAtTheNextPoll) {
    writeConfig("overlay_anchor = bottom_right\n", 1'700'000'000);
    auto& overlay = makeOverlay();
    overlay.set(OverlayState::idle());
    EXPECT_EQ(origin(), (Point{814, 18}));
    writeConfig("overlay_anchor = bottom_left\n", 1'700'000'100);
    // The rewrite is picked up 2 seconds after the overlay was created and not a millisecond
    // earlier.
    advance(1999ms);
    EXPECT_EQ(origin(), (Point{814, 18}));
    advance(1ms);
    EXPECT_EQ(overlay.config().overlayAnchor, OverlayAnchor::bottomLeft);
    // Bottom left keeps 48 points from the left edge at the same height.
    EXPECT_EQ(origin(), (Point{48, 18}));
    // Rewritten with bad bytes: nothing moves.
    writeConfig("overlay_anchor = bottom_center\n\xff", 1'700'000'200);
    // The unreadable rewrite leaves the bottom-left placement in force.
    advance(2s);
    EXPECT_EQ(origin(), (Point{48, 18}));
}

TEST_F(OverlayWindowTest, RestingOverlayFollowsTheFocusedDisplay) {
    windows().setScreens({primaryDisplay, secondDisplay});
    auto& overlay = makeOverlay();
    overlay.set(OverlayState::idle());
    EXPECT_EQ(overlay.activeScreenNumber(), 1);
    focusField({1500, 100, 200, 30});
    advance(200ms);  // the focus screen is cached for half a second
    EXPECT_EQ(overlay.activeScreenNumber(), 1);
    advance(400ms);
    // After 600 ms in all the cached focus screen has lapsed and the resting window moves to the
    // second display.
    EXPECT_EQ(overlay.activeScreenNumber(), 2);
    EXPECT_EQ(origin(), (Point{2094, 42}));

    // Not while frozen.
    overlay.set(OverlayState::listening());
    focusField({300, 500, 200, 30});
    // A second of listening with focus back on the first display leaves the screen at 2; once idle
    // it follows the focus again.
    advance(1s);
    EXPECT_EQ(overlay.activeScreenNumber(), 2);
    overlay.set(OverlayState::idle());
    advance(1s);
    EXPECT_EQ(overlay.activeScreenNumber(), 1);
}

TEST_F(OverlayWindowTest, ScreenChangesPlaceTheWindowAgain) {
    windows().setScreens({primaryDisplay, secondDisplay});
    // The main screen picks the second display at creation.
    windows().main = secondDisplay;
    auto& overlay = makeOverlay();
    overlay.set(OverlayState::idle());
    ASSERT_EQ(overlay.activeScreenNumber(), 2);
    windows().changeScreens({primaryDisplay});  // the second display is unplugged
    EXPECT_EQ(overlay.activeScreenNumber(), 1);
    // Placement is redone on the remaining display at once, with no time advanced.
    EXPECT_EQ(origin(), (Point{814, 18}));
}

TEST_F(OverlayWindowTest, MouseReachesTheWindowOnlyNearItsCentreWhileResting) {
    auto& overlay = makeOverlay();
    overlay.set(OverlayState::idle());  // centre (878, 82)
    // About 28.4 points from the centre, near enough for the window to take mouse events after the
    // 120 ms check.
    windows().mouse = {900, 100};
    advance(120ms);
    EXPECT_FALSE(window().ignoresMouseEvents());
    windows().mouse = {878, 131};  // 49 points away
    advance(120ms);
    EXPECT_TRUE(window().ignoresMouseEvents());

    windows().mouse = {878, 82};
    advance(120ms);
    EXPECT_FALSE(window().ignoresMouseEvents());
    // Listening makes the window ignore the mouse again even with the mouse at the centre.
    overlay.set(OverlayState::listening());
    advance(120ms);
    EXPECT_TRUE(window().ignoresMouseEvents());
    // Back to idle with the mouse still there: the in-range flag never flipped, so it keeps
    // ignoring until the mouse leaves and comes back.
    overlay.set(OverlayState::idle());
    advance(240ms);
    EXPECT_TRUE(window().ignoresMouseEvents());
    windows().mouse = {500, 500};
    advance(120ms);
    windows().mouse = {878, 82};
    advance(120ms);
    EXPECT_FALSE(window().ignoresMouseEvents());
}

TEST_F(OverlayWindowTest, ClickWithinTheDeadZoneChangesNothing) {
    auto& overlay = makeOverlay();
    overlay.set(OverlayState::idle());
    drag({870, 70}, {{873, 73}}, 10ms);  // 4.2 points
    // A move that small neither drags nor pins, and nothing moves in the following two seconds
    // either.
    EXPECT_EQ(origin(), (Point{814, 18}));
    EXPECT_EQ(overlay.pinnedOrigin(), std::nullopt);
    advance(2s);
    EXPECT_EQ(origin(), (Point{814, 18}));
}

TEST_F(OverlayWindowTest, SlowReleaseGlidesIntoANearCornerOrSnapsToTheEdges) {
    // Window at (814, 18); the bottom-right corner target is (838, 12). The last six samples move
    // 10 points left in 0.1 s: 100 points per second.
    struct Case {
        const char* name;
        double finalOffset;  // of the mouse from the press, in x
        Point pinned;
    };
    // The window moves with the mouse: an offset of -81 leaves it at (733, 12), 838 - 733 = 105
    // points from the corner, while -91 leaves it at (723, 12), where it keeps its x and snaps to
    // y 12 at the bottom edge.
    const Case cases[] = {
        {"105 points from the corner: spring into it", -81, {838, 12}},
        {"115 points away: edge snap", -91, {723, 12}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& overlay = makeOverlay();
        overlay.set(OverlayState::idle());
        ASSERT_EQ(origin(), (Point{814, 18}));
        std::vector<Point> path;
        // Six points 2 apart, ending at the final offset; y 64 lowers the window by 6 from the
        // press at y 70.
        for (int step = 10; step >= 0; step -= 2) path.push_back({870 + c.finalOffset + step, 64});
        drag({870, 70}, path, 20ms);
        runFlingToRest();
        ASSERT_EQ(overlay.pinnedOrigin(), c.pinned);
        EXPECT_EQ(origin(), c.pinned);
        EXPECT_EQ(overlay.activeScreenNumber(), 1);
        // Placement keeps the pinned position from now on.
        overlay.set(OverlayState::listening());
        EXPECT_EQ(origin(), c.pinned);
    }
}

TEST_F(OverlayWindowTest, ThrowFlingsIntoTheAimedCornerAndPinsThere) {
    windows().setScreens({primaryDisplay, secondDisplay});
    auto& overlay = makeOverlay();
    overlay.set(OverlayState::idle());
    // Thrown up and to the left at about 940 points per second.
    drag({870, 70}, {{862, 78}, {846, 94}, {830, 110}}, 20ms);
    runFlingToRest();
    ASSERT_EQ(overlay.pinnedOrigin(), (Point{24, 710}));  // top left: 875 - 128 - 37
    EXPECT_EQ(origin(), (Point{24, 710}));
    EXPECT_EQ(overlay.activeScreenNumber(), 1);

    // A new press stops a fling where it is.
    drag({80, 770}, {{100, 770}, {140, 770}, {180, 770}}, 10ms);
    // Sampled 50 ms into the second throw; the press and release that follow carry no movement, so
    // they stop the window there without pinning it.
    advance(std::chrono::milliseconds(50));
    const Point stoppedAt = origin();
    windows().mouse = {0, 0};
    window().sendMouse(MouseEventType::leftMouseDown);
    window().sendMouse(MouseEventType::leftMouseUp);
    advance(2s);
    EXPECT_EQ(origin(), stoppedAt);
    // The pin from the first throw is still reported, since the interrupted fling never came to
    // rest.
    EXPECT_EQ(overlay.pinnedOrigin(), (Point{24, 710}));
}

TEST_F(OverlayWindowTest, PinnedOnAnUnpluggedDisplayIsClampedIntoTheCurrentOne) {
    windows().setScreens({primaryDisplay, secondDisplay});
    auto& overlay = makeOverlay();
    overlay.set(OverlayState::idle());
    // Dragged onto the second display, far from its edges, and released slowly.
    drag({870, 70}, {{1570, 470}, {1571, 470}, {1572, 470}, {1573, 470}, {1574, 470}, {1575, 470}}, 500ms);
    ASSERT_EQ(overlay.pinnedOrigin(), (Point{1519, 418}));
    EXPECT_EQ(overlay.activeScreenNumber(), 2);
    // Unplugging moves the pin itself, not only the window: x is clamped 8 points inside the
    // primary's right edge and y stays at 418.
    windows().changeScreens({primaryDisplay});
    EXPECT_EQ(overlay.pinnedOrigin(), (Point{854, 418}));  // 990 - 128 - 8
    EXPECT_EQ(origin(), (Point{854, 418}));
    EXPECT_EQ(overlay.activeScreenNumber(), 1);
    // The next set writes exactly one line, reporting the clamped pin.
    const auto lines = overlayLines();
    overlay.set(OverlayState::listening());
    EXPECT_TRUE(overlayLines().back().find("pinned=(854.0, 418.0)") != std::string::npos) << overlayLines().back();
    EXPECT_EQ(overlayLines().size(), lines.size() + 1);
}

}  // namespace
}  // namespace morvane

namespace morvane {
namespace {

TEST_F(OverlayWindowTest, ViewsAreDrawnIntoTheWindowAndTheOrbKeepsMoving) {
    auto& overlay = makeOverlay();
    overlay.set(OverlayState::idle());
    ASSERT_TRUE(window().painter);
    // A 128 by 128 buffer of 32-bit pixels with a row stride of 128 * 4 bytes; the top byte of
    // each pixel is read as its alpha.
    std::vector<uint32_t> pixels(128 * 128, 0);
    window().painter(pixels.data(), 128, 128, 128 * 4);
    EXPECT_NE(pixels[64 * 128 + 64] >> 24, 0u);  // the orb covers the centre
    EXPECT_EQ(pixels[0] >> 24, 0u);              // and leaves the corner clear

    // Redrawn while the orb shows, not while a strip or nothing does.
    const int before = window().displayRequests;
    advance(100ms);
    // At least five redraw requests in 100 ms while the orb shows; the strip and hidden states ask
    // for none.
    EXPECT_GE(window().displayRequests - before, 5);
    overlay.set(OverlayState::savedForRecovery(2));
    const int duringStrip = window().displayRequests;
    advance(100ms);
    EXPECT_EQ(window().displayRequests, duringStrip);
    overlay.set(OverlayState::listening());
    // Going from listening straight to hidden shows that leaving the orb for hidden also stops the
    // redraws.
    overlay.set(OverlayState::hidden());
    const int hidden = window().displayRequests;
    advance(100ms);
    EXPECT_EQ(window().displayRequests, hidden);
}

TEST_F(OverlayWindowTest, EachFrameOfTheOrbRedrawsOnlyTheOrbsOwnArea) {
    auto& overlay = makeOverlay();
    overlay.set(OverlayState::idle());
    window().displayAreas.clear();
    advance(100ms);
    ASSERT_GE(window().displayAreas.size(), 5u);
    const platform::desktop::PixelRect whole{0, 0, 128, 128};
    // The resting blob reaches at least 11 points from the centre and its glow 14 beyond it.
    const platform::desktop::PixelRect orb{64 - 25, 64 - 25, 50, 50};
    // Each area must lie inside the window, contain the orb's 50-point square and cover less than
    // half the window.
    for (const auto& area : window().displayAreas) {
        EXPECT_EQ(area.intersected(whole), area);
        EXPECT_EQ(area.united(orb), area);
        EXPECT_LT(area.width * area.height, 128 * 128 / 2);
    }
    // Hidden, nothing is asked for.
    overlay.set(OverlayState::hidden());
    const size_t asked = window().displayAreas.size();
    advance(100ms);
    EXPECT_EQ(window().displayAreas.size(), asked);
}

TEST_F(OverlayWindowTest, TheOrbLogsComingOnScreenAndLeavingIt) {
    auto& overlay = makeOverlay();
    // The orb comes on for idle, stays through listening and finalizing, goes off for error,
    // returns for inserted, leaves for learned, stays off across both hiddens and returns for
    // idle.
    const OverlayState states[] = {OverlayState::idle(),        OverlayState::listening(),
                                   OverlayState::finalizing(),  OverlayState::error("No mic"),
                                   OverlayState::inserted(2, 9), OverlayState::learned("word"),
                                   OverlayState::hidden(),      OverlayState::hidden(),
                                   OverlayState::idle()};
    for (const auto& state : states) overlay.set(state);
    std::vector<std::string> lines;
    std::istringstream text(log.standardErrorText());
    for (std::string line; std::getline(text, line);)
        if (line.starts_with("orb on")) lines.push_back(line);
    // Only moves between orb and non-orb states log, each naming the state that caused it; the
    // repeated hidden adds nothing.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "orb onAppear state=idle",
                         "orb onDisappear state=error(message: \"No mic\")",
                         "orb onAppear state=inserted(wordCount: 2, durationMs: 9)",
                         "orb onDisappear state=learned(word: \"word\")",
                         "orb onAppear state=idle",
                     }));
}

}  // namespace
}  // namespace morvane

namespace morvane {
namespace {

TEST_F(OverlayWindowTest, WithoutFocusOrMainScreenTheMouseChoosesTheScreen) {
    const Screen left = fakeScreen(4, {0, 0, 300, 300});     // visible centre x 150
    const Screen right = fakeScreen(5, {500, 0, 300, 300});  // visible centre x 650
    struct Case {
        const char* name;
        Point mouse;
        int64_t screen;
    };
    // Both visible centres are at y 150, so from (400, 500) they are equally far and the earlier
    // screen wins; one point to the right tips it to the right screen, and a mouse on a screen
    // picks that screen.
    const Case cases[] = {
        {"on the right display", {600, 100}, 5},
        {"between, equally far: the earlier one", {400, 500}, 4},
        {"between, nearer the right", {401, 500}, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        windows().setScreens({left, right});
        // With no main screen and no focused field, only the mouse is left to choose.
        windows().main.reset();
        windows().mouse = c.mouse;
        auto& overlay = makeOverlay();
        EXPECT_EQ(overlay.activeScreenNumber(), c.screen);
    }
}

TEST_F(OverlayWindowTest, WithoutAnyScreenTheWindowKeepsItsFrame) {
    windows().setScreens({});
    auto& overlay = makeOverlay();
    overlay.set(OverlayState::idle());
    // Resized about its old centre (0.5, 0.5) and not placed.
    EXPECT_EQ(window().frame(), (Rect{-63.5, -63.5, 128, 128}));
    EXPECT_EQ(overlay.activeScreenNumber(), std::nullopt);
    EXPECT_EQ(overlayLines().back(),
              "overlay idle: origin=(-63.5, -63.5) size=(128.0x128.0) pinned=nil screen=<none>");
    // No timer places the window afterwards either.
    advance(1s);
    EXPECT_EQ(window().frame(), (Rect{-63.5, -63.5, 128, 128}));
}

}  // namespace
}  // namespace morvane

namespace morvane {
namespace {

TEST_F(OverlayWindowTest, SamplesAtOneInstantGiveNoVelocity) {
    auto& overlay = makeOverlay();
    overlay.set(OverlayState::idle());
    // Press and one move at the same instant: two samples, no time between them, so the release
    // is slow and the nearest corner (54 points away) takes the window on the spring.
    drag({870, 70}, {{840, 64}}, 0ms);
    runFlingToRest();
    // The window moves with the mouse by (-30, -6) to (784, 12), and 838 - 784 = 54 points to the
    // corner target.
    EXPECT_EQ(overlay.pinnedOrigin(), (Point{838, 12}));
}

}  // namespace
}  // namespace morvane
