/*
 * Tests the X11 desktop against a private Xvfb server, with an XTestClient playing the user:
 * pressing keys, owning a focused test window and holding the clipboard. Key taps made through
 * keyTaps() either record every KeyEvent or filter one hotkey, and each test pumps the GLib run
 * loop with runLoopUntil until the expected events or replies have arrived before it checks them.
 * Other tests post synthetic keys and read what the window received, swap clipboard text with
 * another client, follow a tap through the server going away and coming back, and check that a
 * desktop on a display with no server returns null or false everywhere without throwing.
 */
#include "platform/desktop/X11Desktop.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/system/GLibRunLoop.h"
#include "tests/support/desktop/XTestClient.h"
#include "tests/support/desktop/XvfbServer.h"
#include "tests/support/system/FakeRunLoop.h"

namespace platform::desktop {
namespace {

using namespace std::chrono_literals;
using tessaro::testing::runLoopUntil;
using tessaro::testing::XTestClient;
using tessaro::testing::XvfbServer;

// Key presses, key releases and modifier changes, so a listener built with this mask hears
// modifier keys as well as ordinary ones.
constexpr uint64_t allKeyEvents =
    eventMaskBit(KeyEventType::keyDown) | eventMaskBit(KeyEventType::keyUp) | eventMaskBit(KeyEventType::flagsChanged);
// The Control+Alt combination the hotkey tests filter on; the other tests show each Alt key
// reported under the option flag.
constexpr uint64_t controlOption = ModifierFlags::control | ModifierFlags::option;

// X protocol modifier bits, as the test window sees them.
constexpr unsigned xControl = 1u << 2;
// Mod1 in the X state mask; masking a press's state with xControl | xMod1 shows whether Control
// and Alt reached the window.
constexpr unsigned xMod1 = 1u << 3;

// Members are built in declaration order, so the server exists before the desktop and the test
// client connect to its display name, and it is destroyed after both.
class X11DesktopTest : public ::testing::Test {
protected:
    // Keeps arrival order, so index 0 is the earliest event for that key.
    std::vector<KeyEvent> eventsOf(uint16_t keyCode) const {
        std::vector<KeyEvent> found;
        for (const auto& event : events)
            if (event.keyCode == keyCode) found.push_back(event);
        return found;
    }
    // The tap must be held by the caller; the callback captures this and appends to events.
    std::unique_ptr<KeyTap> listenAll() {
        return desktop->keyTaps().listen(allKeyEvents, [this](const KeyEvent& event) { events.push_back(event); });
    }
    // Names of the non-modifier keys the test window received, in order.
    std::vector<std::string> windowKeys() const {
        std::vector<std::string> keys;
        for (const auto& press : user.keyPresses())
            if (!press.text.empty()) keys.push_back(press.text);
        return keys;
    }

    // Declared first so it is constructed before, and destroyed after, everything that connects to
    // it.
    XvfbServer server;
    std::shared_ptr<system::GLibRunLoop> loop = std::make_shared<system::GLibRunLoop>();
    std::shared_ptr<Desktop> desktop = makeX11Desktop(server.displayName(), loop);
    XTestClient user{server.displayName()};
    std::vector<KeyEvent> events;
};

// The same physical key is relabelled with each keysym in turn, and either way the listener must
// see exactly one flagsChanged with option set on press and one with no flags on release.
TEST_F(X11DesktopTest, RightAltPressAndReleaseReachTheListenerOnceEachWhateverTheLayoutCallsIt) {
    for (const char* rightAlt : {"Alt_R", "ISO_Level3_Shift"}) {
        SCOPED_TRACE(rightAlt);
        events.clear();
        const unsigned keycode = user.keycodeOf("Alt_R");
        // Only the keysym changes between iterations; the keycode stays that of Alt_R.
        user.setKeysyms(keycode, {rightAlt});
        // A fresh tap each iteration; the previous one is destroyed when tap leaves scope at the
        // end of the loop body.
        auto tap = listenAll();
        ASSERT_NE(tap, nullptr);
        user.pressKeycode(keycode, true);
        ASSERT_TRUE(runLoopUntil(*loop, [&] { return !eventsOf(VirtualKey::rightOption).empty(); }));
        user.pressKeycode(keycode, false);
        user.tapKeys({"a"});  // a later key, so nothing arrives after the checks
        // Waiting for both events of the later key rather than for the release means every earlier
        // event has already arrived, so the count of two below cannot still grow.
        ASSERT_TRUE(runLoopUntil(*loop, [&] { return eventsOf(VirtualKey::a).size() == 2; }));
        const auto rightOption = eventsOf(VirtualKey::rightOption);
        ASSERT_EQ(rightOption.size(), 2u);
        EXPECT_EQ(rightOption[0].type, KeyEventType::flagsChanged);
        EXPECT_EQ(rightOption[0].flags, ModifierFlags::option);
        EXPECT_EQ(rightOption[1].type, KeyEventType::flagsChanged);
        EXPECT_EQ(rightOption[1].flags, 0u);
        const auto a = eventsOf(VirtualKey::a);
        EXPECT_EQ(a[0].type, KeyEventType::keyDown);
        EXPECT_EQ(a[1].type, KeyEventType::keyUp);
    }
}

// Left Alt down, right Alt down, right up, left up: the right release must still report option
// because the left key is held, and only the last release clears the flag.
TEST_F(X11DesktopTest, TheOptionFlagStaysWhileTheOtherAltIsHeld) {
    auto tap = listenAll();
    ASSERT_NE(tap, nullptr);
    user.pressKey("Alt_L");
    user.pressKey("Alt_R");
    user.releaseKey("Alt_R");
    user.releaseKey("Alt_L");
    // The left release is the last key event, so two option events mean the whole sequence has
    // arrived.
    ASSERT_TRUE(runLoopUntil(*loop, [&] { return eventsOf(VirtualKey::option).size() == 2; }));
    const auto right = eventsOf(VirtualKey::rightOption);
    ASSERT_EQ(right.size(), 2u);
    EXPECT_EQ(right[1].flags, ModifierFlags::option);  // left Alt still down
    EXPECT_EQ(eventsOf(VirtualKey::option)[1].flags, 0u);
}

// Ctrl+Alt+V is consumed by its filter and never reaches the window; Ctrl+Alt+Z passes and must be
// replayed to the window with Control and Alt still in its state; with Caps Lock on V still
// matches, with Shift added it does not.
TEST_F(X11DesktopTest, HotkeyGrabConsumesControlAltVAndReplaysControlAltZWhenTold) {
    // The window takes focus, so keys the filters do not consume reach it and show up in
    // windowKeys().
    user.showFocusedWindow();
    std::vector<KeyEvent> pastes, undos;
    auto paste = desktop->keyTaps().filter({VirtualKey::v, controlOption}, eventMaskBit(KeyEventType::keyDown),
                                           [&](const KeyEvent& event) {
                                               pastes.push_back(event);
                                               return KeyTapDecision::consume;
                                           });
    auto undo = desktop->keyTaps().filter({VirtualKey::z, controlOption}, eventMaskBit(KeyEventType::keyDown),
                                          [&](const KeyEvent& event) {
                                              undos.push_back(event);
                                              return KeyTapDecision::pass;
                                          });
    ASSERT_NE(paste, nullptr);
    ASSERT_NE(undo, nullptr);

    user.tapKeys({"Control_L", "Alt_L", "v"});
    user.tapKeys({"Control_L", "Alt_L", "z"});
    // With Caps Lock on the hotkey still matches; with Shift too it is not ours.
    user.tapKeys({"Caps_Lock"});
    user.tapKeys({"Control_L", "Alt_L", "v"});
    user.tapKeys({"Caps_Lock"});
    user.tapKeys({"Control_L", "Alt_L", "Shift_L", "v"});
    // A last plain key, so three window keys mean all the earlier sequences are done.
    user.tapKeys({"x"});
    ASSERT_TRUE(runLoopUntil(*loop, [&] { return windowKeys().size() == 3; })) << windowKeys().size();

    // The z replayed, the v from the Shift combination that did not match, then the marker;
    // neither consumed v appears.
    EXPECT_EQ(windowKeys(), (std::vector<std::string>{"z", "v", "x"}));
    ASSERT_EQ(pastes.size(), 2u);
    EXPECT_EQ(pastes[0].keyCode, VirtualKey::v);
    EXPECT_EQ(pastes[0].flags, controlOption);
    // The second paste ran with Caps Lock on, which shows up as alphaShift beside Control and Alt.
    EXPECT_EQ(pastes[1].flags, controlOption | ModifierFlags::alphaShift);
    ASSERT_EQ(undos.size(), 1u);
    const auto presses = user.keyPresses();
    for (const auto& press : presses) {
        if (press.text == "z") {
            // The replayed z must carry both Control and Mod1, as the user held them.
            EXPECT_EQ(press.state & (xControl | xMod1), xControl | xMod1);
        }
    }
}

// Another client holds a passive grab on Ctrl+Alt+V, so our filter is refused with null; once it
// lets go the same request succeeds, and the temporary tap it returns is dropped at the end of the
// statement.
TEST_F(X11DesktopTest, AHotkeyHeldByAnotherClientCannotBeTappedUntilItIsFree) {
    user.grabControlAlt("v");
    const auto consume = [](const KeyEvent&) { return KeyTapDecision::consume; };
    EXPECT_EQ(desktop->keyTaps().filter({VirtualKey::v, controlOption}, eventMaskBit(KeyEventType::keyDown), consume),
              nullptr);
    user.ungrabControlAlt("v");
    EXPECT_NE(desktop->keyTaps().filter({VirtualKey::v, controlOption}, eventMaskBit(KeyEventType::keyDown), consume),
              nullptr);
}

TEST_F(X11DesktopTest, TypesTextWithNonAsciiAndAstralCharacters) {
    user.showFocusedWindow();
    auto& keys = desktop->syntheticKeys();
    // Each character rides on a key a event through unicodeString; the emoji is two UTF-16 code
    // units yet must still arrive as a single press.
    for (const std::u16string& character : {std::u16string(u"é"), std::u16string(u"😀"), std::u16string(u"a")}) {
        auto down = keys.makeKeyEvent(VirtualKey::a, true);
        auto up = keys.makeKeyEvent(VirtualKey::a, false);
        ASSERT_TRUE(down && up);
        down->unicodeString = up->unicodeString = character;
        ASSERT_TRUE(keys.post(*down));
        ASSERT_TRUE(keys.post(*up));
    }
    ASSERT_TRUE(runLoopUntil(*loop, [&] { return user.keyPresses().size() >= 3; }));
    EXPECT_EQ(user.typedText(), "é😀a");
    // Waiting for at least three and then requiring exactly three catches any extra press the
    // posting may have produced.
    EXPECT_EQ(user.keyPresses().size(), 3u);
}

// The user physically holds Control and Alt while a synthetic Control+V is posted, and the window
// must see Control without Mod1.
TEST_F(X11DesktopTest, ControlVIsTypedWithOnlyControlWhileTheUserStillHoldsControlAndAlt) {
    user.showFocusedWindow();
    user.pressKey("Control_L");
    user.pressKey("Alt_L");
    auto& keys = desktop->syntheticKeys();
    auto down = keys.makeKeyEvent(VirtualKey::v, true);
    auto up = keys.makeKeyEvent(VirtualKey::v, false);
    ASSERT_TRUE(down && up);
    down->flags = up->flags = ModifierFlags::control;
    ASSERT_TRUE(keys.post(*down));
    ASSERT_TRUE(keys.post(*up));
    ASSERT_TRUE(runLoopUntil(*loop, [&] { return windowKeys().size() == 1; }));
    const auto presses = user.keyPresses();
    EXPECT_EQ(presses.back().text, "v");
    // Only the Control bit may be set; a Mod1 bit would mean the held Alt leaked into the typed
    // key.
    EXPECT_EQ(presses.back().state & (xControl | xMod1), xControl);
}

TEST_F(X11DesktopTest, AnotherClientReadsTheClipboardTextWeSetAndWeReadTheirs) {
    auto& pasteboard = desktop->pasteboard();
    ASSERT_TRUE(pasteboard.setString("dictated ünïcode 😀"));
    // The other client's read blocks until we answer it, so it runs on another thread while this
    // thread pumps the loop; wait_for(0s) only polls.
    auto read = std::async(std::launch::async, [name = server.displayName()] { return XTestClient::readClipboard(name); });
    ASSERT_TRUE(runLoopUntil(*loop, [&] { return read.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(read.get(), "dictated ünïcode 😀");

    user.ownClipboard("theirs");
    // Read straight after the other client takes ownership, with no run loop pumped in between.
    EXPECT_EQ(pasteboard.string(), "theirs");

    pasteboard.clearContents();
    EXPECT_FALSE(pasteboard.string());
    // Clearing our contents also ends the other client's ownership, after which a reader with a
    // 200 ms limit gets nothing.
    EXPECT_TRUE(runLoopUntil(*loop, [&] { return !user.ownsClipboard(); }));
    EXPECT_FALSE(XTestClient::readClipboard(server.displayName(), 200ms));
}

// Each case pairs how the other client serves its text with what string() must return, nullopt for
// the stalled transfer, which the read must give up on instead of waiting forever.
TEST_F(X11DesktopTest, ReadsAnotherOwnersTextInIncrementsOrAsLatin1AndGivesUpOnAStalledOne) {
    std::string large;
    // Lines are appended until the text reaches 300000 bytes, each ending in an é that takes two
    // bytes in UTF-8.
    for (int i = 0; large.size() < 300000; ++i) large += "line " + std::to_string(i) + " \u00E9\n";
    struct Case {
        const char* name;
        std::string text;
        XTestClient::ClipboardServing serving;
        std::optional<std::string> read;
    };
    const std::vector<Case> cases{
        {"in increments", large, {65536, false, false}, large},
        {"as Latin-1 only", "caf\u00E9", {0, false, true}, "caf\u00E9"},
        {"an increment that never comes", "stalled", {4, true, false}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        user.ownClipboard(c.text, c.serving);
        // string() is called with no run loop pumped and must return for every case.
        EXPECT_EQ(desktop->pasteboard().string(), c.read);
    }
}

// Servers started without a number take the lowest free one, so while this test's server is
// down a parallel test could take a freed low number and answer in its place. A number far
// above that range stays ours to restart on.
std::unique_ptr<XvfbServer> serverOnAPrivateNumber() {
    // Each process gets three numbers from 40000 up: pid 12345 gives 12345 % 5000 = 2345, times 3
    // is 7035, so it tries 47035, 47036 and 47037; processes whose pids differ modulo 5000 never
    // share a number.
    const int base = 40000 + static_cast<int>(::getpid() % 5000) * 3;
    // At most three attempts; the third failure is rethrown.
    for (int attempt = 0;; ++attempt) {
        try {
            return std::make_unique<XvfbServer>(base + attempt);
        } catch (const std::runtime_error&) {
            if (attempt == 2) throw;
        }
    }
}

// Stopping the server must reach the listener as a tapDisabledByTimeout event; enable fails while
// nothing listens on that number and succeeds once a server runs there again, after which a right
// Alt tap yields its press and release.
TEST(X11DesktopServerLoss, ATapStopsWhenTheServerGoesAwayAndComesBackWithIt) {
    // No other client of ours stays connected across the loss here.
    auto server = serverOnAPrivateNumber();
    const int number = server->displayNumber();
    auto loop = std::make_shared<system::GLibRunLoop>();
    auto desktop = makeX11Desktop(server->displayName(), loop);
    std::vector<KeyEvent> events;
    auto tap = desktop->keyTaps().listen(allKeyEvents, [&](const KeyEvent& event) { events.push_back(event); });
    ASSERT_NE(tap, nullptr);
    // Destroys the server while the tap is still active.
    server.reset();
    ASSERT_TRUE(runLoopUntil(*loop, [&] {
        return !events.empty() && events.back().type == KeyEventType::tapDisabledByTimeout;
    }));
    EXPECT_FALSE(tap->enable());

    // Restarted on the same number, so the desktop's saved display name reaches it again.
    XvfbServer again(number);
    ASSERT_TRUE(tap->enable());
    XTestClient(again.displayName()).tapKeys({"Alt_R"});
    EXPECT_TRUE(runLoopUntil(*loop, [&] {
        return std::count_if(events.begin(), events.end(),
                             [](const KeyEvent& event) { return event.keyCode == VirtualKey::rightOption; }) == 2;
    }));
}

// No server listens on this display, so every factory returns null or false, while the permission
// preflight still reports access.
TEST(X11DesktopWithoutDisplay, NothingCanBeMadeAndNothingThrows) {
    auto loop = std::make_shared<system::GLibRunLoop>();
    auto desktop = makeX11Desktop(":59999", loop);
    EXPECT_EQ(desktop->keyTaps().listen(allKeyEvents, [](const KeyEvent&) {}), nullptr);
    EXPECT_EQ(desktop->keyTaps().filter({VirtualKey::v, controlOption}, eventMaskBit(KeyEventType::keyDown),
                                        [](const KeyEvent&) { return KeyTapDecision::pass; }),
              nullptr);
    EXPECT_FALSE(desktop->syntheticKeys().makeKeyEvent(VirtualKey::v, true));
    EXPECT_FALSE(desktop->pasteboard().setString("x"));
    EXPECT_FALSE(desktop->pasteboard().string());
    EXPECT_TRUE(desktop->permissions().preflightListenEventAccess());
}

}  // namespace
}  // namespace platform::desktop
