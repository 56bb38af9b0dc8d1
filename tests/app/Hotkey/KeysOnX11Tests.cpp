/*
 * Runs the hotkeys and text insertion against a real X11 desktop on a private Xvfb server, with a
 * second X client standing in for the user and the focused application. The fixture installs a
 * GLib run loop and the X11 desktop as the process's main loop and desktop. Tests spin that loop
 * with runLoopUntil while waiting for the other client to see keys or clipboard contents.
 * Clipboard reads by the other client run on a separate thread, so this thread can keep running
 * the loop the application's side answers on.
 */
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/Hotkey/PushToTalk.h"
#include "app/Hotkey/RecoveryPasteHotkey.h"
#include "app/Insertion/PendingDictationStore.h"
#include "app/Insertion/TextInserter.h"
#include "platform/desktop/X11Desktop.h"
#include "platform/system/GLibRunLoop.h"
#include "tests/support/LogCapture.h"
#include "tests/support/desktop/XTestClient.h"
#include "tests/support/desktop/XvfbServer.h"
#include "tests/support/system/FakeRunLoop.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using tessaro::testing::runLoopUntil;
using tessaro::testing::XTestClient;
using tessaro::testing::XvfbServer;

// Formats received keys as keysym/state pairs, each followed by a space, for failure messages.
std::string describe(const std::vector<XTestClient::ReceivedKey>& keys) {
    std::string text;
    for (const auto& key : keys) text += std::to_string(key.keysym) + "/" + std::to_string(key.state) + " ";
    return text;
}

// The Control and Mod1 bits of an X11 key event's modifier state, used to check which modifiers a
// typed key carried.
constexpr unsigned xControl = 1u << 2;
constexpr unsigned xMod1 = 1u << 3;

// The application's keys against another application on a virtual X server: the process's
// main loop and desktop are a GLib loop of the test's thread and that server's X11 desktop.
class KeysOnX11Test : public ::testing::Test {
protected:
    // Installs the loop before building the X11 desktop on it, keeps the previous desktop for
    // restoring, and shows a focused window for the user client to receive keys in.
    KeysOnX11Test() {
        platform::system::setMainRunLoop(loop);
        previousDesktop = platform::desktop::setDesktop(platform::desktop::makeX11Desktop(server.displayName(), loop));
        user.showFocusedWindow();
    }
    // The destructor body restores the previous desktop and clears the main loop; it runs before
    // the user client, loop and server members are destroyed.
    ~KeysOnX11Test() override {
        platform::desktop::setDesktop(previousDesktop);
        platform::system::setMainRunLoop(nullptr);
    }
    // Reads the clipboard over a new connection on another thread; the display name is captured by
    // value, so the task does not touch the fixture.
    std::future<std::optional<std::string>> readClipboardElsewhere() {
        return std::async(std::launch::async, [name = server.displayName()] { return XTestClient::readClipboard(name); });
    }
    std::optional<std::string> clipboardSeenByAnotherClient() {
        auto read = readClipboardElsewhere();
        // The read finishes only while this loop runs, so the loop is spun until the future is
        // ready.
        EXPECT_TRUE(runLoopUntil(*loop, [&] { return read.wait_for(0s) == std::future_status::ready; }));
        return read.get();
    }

    // Members are built in declaration order, so the server exists before the user client connects
    // to its display name.
    std::shared_ptr<platform::desktop::Desktop> previousDesktop;
    tessaro::testing::LogCapture logs;  // the application's log lines
    XvfbServer server;
    std::shared_ptr<platform::system::GLibRunLoop> loop = std::make_shared<platform::system::GLibRunLoop>();
    XTestClient user{server.displayName()};
};

// One hold of the right Alt key fires exactly one press and one release; left Alt and a letter
// then fire nothing within 100 ms.
TEST_F(KeysOnX11Test, HoldingRightAltPressesAndReleasesOnce) {
    int presses = 0, releases = 0;
    PushToTalk ptt(platform::desktop::VirtualKey::rightOption, [&] { ++presses; }, [&] { ++releases; });
    ptt.start();
    user.pressKey("Alt_R");
    ASSERT_TRUE(runLoopUntil(*loop, [&] { return presses == 1; }));
    user.releaseKey("Alt_R");
    ASSERT_TRUE(runLoopUntil(*loop, [&] { return releases == 1; }));
    user.tapKeys({"Alt_L"});
    user.tapKeys({"a"});
    // Expected to time out: the full 100 ms passes with no extra callback.
    EXPECT_FALSE(runLoopUntil(*loop, [&] { return presses + releases > 2; }, 100ms));
}

// pasteInsert puts the text on the clipboard and types Control+V into the focused window, after
// which the clipboard returns to its earlier contents.
TEST_F(KeysOnX11Test, APastedDictationReachesTheFocusedWindowAndTheEarlierClipboardComesBack) {
    user.ownClipboard("earlier");
    EXPECT_TRUE(TextInserter::pasteInsert("dictated"));
    EXPECT_EQ(clipboardSeenByAnotherClient(), "dictated");
    ASSERT_TRUE(runLoopUntil(*loop, [&] { return !user.keyPresses().empty() && user.keyPresses().back().text == "v"; }));
    // The typed v carries Control and not Mod1.
    EXPECT_EQ(user.keyPresses().back().state & (xControl | xMod1), xControl);
    ASSERT_TRUE(runLoopUntil(*loop, [&] {
        // The earlier contents come back on the loop, so this is awaited rather than checked at
        // once.
        return platform::desktop::desktop()->pasteboard().string() == std::optional<std::string>("earlier");
    }));
    EXPECT_EQ(clipboardSeenByAnotherClient(), "earlier");
}

// While the user physically holds Control and Alt, the key the action types must still carry
// Control alone, and the user's own Control+Alt+V must never reach the window.
TEST_F(KeysOnX11Test, TheRecoveryPasteTypesControlVWhileTheUserStillHoldsControlAlt) {
    // The store is process-wide, so it is cleared both before and after the test.
    PendingDictationStore::reset();
    PendingDictationStore::save("saved text");
    int pastes = 0;
    RecoveryPasteHotkey hotkey([&] {
        ++pastes;
        TextInserter::insert(*PendingDictationStore::pending());
    });
    hotkey.start();
    user.pressKey("Control_L");
    user.pressKey("Alt_L");
    user.pressKey("v");
    ASSERT_TRUE(runLoopUntil(*loop, [&] { return pastes == 1; }));
    user.releaseKey("v");
    user.releaseKey("Alt_L");
    user.releaseKey("Control_L");
    user.tapKeys({"x"});
    ASSERT_TRUE(runLoopUntil(*loop, [&] { return !user.keyPresses().empty() && user.keyPresses().back().text == "x"; }));
    EXPECT_EQ(pastes, 1);
    // Only presses with text are kept, which drops the modifier keys.
    std::vector<XTestClient::ReceivedKey> keys;
    for (const auto& press : user.keyPresses())
        if (!press.text.empty()) keys.push_back(press);
    // Only the synthesized Ctrl+V: the user's Ctrl+Alt+V was the hotkey's.
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].text, "v");
    EXPECT_EQ(keys[0].state & (xControl | xMod1), xControl);
    EXPECT_EQ(keys[1].text, "x");
    // After the recovery paste, another client sees the saved text on the clipboard.
    EXPECT_EQ(clipboardSeenByAnotherClient(), "saved text");
    PendingDictationStore::reset();
}

TEST_F(KeysOnX11Test, KeysTypedFromAHotkeyActionReachTheFocusedWindowWhileTheHotkeyIsHeld) {
    // The grab holds the keyboard until the action has run; what it types must not queue behind it.
    RecoveryPasteHotkey hotkey([] { TextInserter::keystrokeInsert("ok"); });
    hotkey.start();
    user.pressKey("Control_L");
    user.pressKey("Alt_L");
    user.pressKey("v");
    // On failure, the stream prints every key the window received.
    EXPECT_TRUE(runLoopUntil(*loop, [&] { return user.typedText() == "ok"; })) << describe(user.keyPresses());
    user.releaseKey("v");
    user.releaseKey("Alt_L");
    user.releaseKey("Control_L");
}

TEST_F(KeysOnX11Test, TypedDictationArrivesWithNonAsciiAndAstralCharacters) {
    // One two-byte and one four-byte UTF-8 character, six bytes in all, which is what the wait
    // below counts.
    EXPECT_TRUE(TextInserter::keystrokeInsert("\u00E9\xF0\x9F\x98\x80"));
    ASSERT_TRUE(runLoopUntil(*loop, [&] { return user.typedText().size() >= 6; })) << describe(user.keyPresses());
    EXPECT_EQ(user.typedText(), "\u00E9\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace morvane
