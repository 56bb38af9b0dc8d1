/*
 * Exercises the recovery-paste and undo-learn hotkeys and the push-to-talk tap against a fake
 * desktop and a fake main run loop, which scoped fixtures install fresh for each test. Key events
 * go in either by calling a hotkey's handle directly or through the fake tap registry's deliver.
 * Each test checks the returned decision, how many times the action ran and the exact
 * standard-error text. The last test shows that a tap refused at start logs one failure line and
 * retries on a 2 s timer until creation is allowed, then logs a bound line and stops retrying.
 */
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/Hotkey/PushToTalk.h"
#include "app/Hotkey/RecoveryPasteHotkey.h"
#include "app/Hotkey/UndoLearnHotkey.h"
#include "tests/support/LogCapture.h"
#include "tests/support/desktop/FakeDesktop.h"
#include "tests/support/system/FakeRunLoop.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using platform::desktop::KeyEvent;
using platform::desktop::KeyEventType;
using platform::desktop::KeyTapDecision;
namespace Flags = platform::desktop::ModifierFlags;
namespace VirtualKey = platform::desktop::VirtualKey;

// The exact modifier set both hotkeys bind to; as the cases below show, any extra modifier other
// than Caps Lock makes an event pass.
constexpr uint64_t controlOption = Flags::control | Flags::option;

// Each test gets its own fake loop and fake desktop, so taps and timers never carry over between
// tests; being declared later, the desktop is destroyed before the loop.
class HotkeyTest : public ::testing::Test {
protected:
    tessaro::testing::ScopedFakeMainRunLoop main;
    tessaro::testing::ScopedFakeDesktop fake;
};

TEST_F(HotkeyTest, RecoveryPasteConsumesExactlyControlOptionVWhateverTheLocksAndRepeats) {
    int pastes = 0;
    RecoveryPasteHotkey hotkey([&] { ++pastes; });
    hotkey.start();
    // start registers exactly one tap with the fake desktop; isFilter is set for these hotkeys and
    // clear for push-to-talk's listening tap.
    const auto taps = fake.desktop().taps.liveTaps();
    ASSERT_EQ(taps.size(), 1u);
    EXPECT_TRUE(taps[0]->isFilter);
    EXPECT_EQ(taps[0]->hotkey.keyCode, VirtualKey::v);
    EXPECT_EQ(taps[0]->hotkey.modifierFlags, controlOption);
    // The event mask is pinned as a raw value, and push-to-talk's tap asks for a different one.
    EXPECT_EQ(taps[0]->eventMask, 0x400u);

    // One row per event, holding the decision handle must return; every consume also counts one
    // paste.
    struct Case {
        const char* name;
        KeyEvent event;
        KeyTapDecision decision;
    };
    // Caps Lock and auto-repeat do not stop a match, while Shift, Command, a missing modifier,
    // another key or a key up all pass.
    const std::vector<Case> cases{
        {"Control+Option+V", {KeyEventType::keyDown, VirtualKey::v, controlOption, false}, KeyTapDecision::consume},
        {"with Caps Lock on", {KeyEventType::keyDown, VirtualKey::v, controlOption | Flags::alphaShift, false},
         KeyTapDecision::consume},
        {"auto-repeated", {KeyEventType::keyDown, VirtualKey::v, controlOption, true}, KeyTapDecision::consume},
        {"with Shift too", {KeyEventType::keyDown, VirtualKey::v, controlOption | Flags::shift, false},
         KeyTapDecision::pass},
        {"with Command too", {KeyEventType::keyDown, VirtualKey::v, controlOption | Flags::command, false},
         KeyTapDecision::pass},
        {"Control alone", {KeyEventType::keyDown, VirtualKey::v, Flags::control, false}, KeyTapDecision::pass},
        {"Option alone", {KeyEventType::keyDown, VirtualKey::v, Flags::option, false}, KeyTapDecision::pass},
        {"another key", {KeyEventType::keyDown, VirtualKey::z, controlOption, false}, KeyTapDecision::pass},
        {"a key up", {KeyEventType::keyUp, VirtualKey::v, controlOption, false}, KeyTapDecision::pass},
    };
    // A running total of consumes, so a passing row that ran the action would fail on its own row.
    int expectedPastes = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Calls handle directly rather than through the fake registry, so only the hotkey's own
        // matching is tested here.
        EXPECT_EQ(hotkey.handle(c.event), c.decision);
        if (c.decision == KeyTapDecision::consume) ++expectedPastes;
        EXPECT_EQ(pastes, expectedPastes);
    }
}

// The undo action returns whether it acted, and that result alone decides between consume and
// pass.
TEST_F(HotkeyTest, UndoLearnIsConsumedOnlyWhenTheActionActedOnIt) {
    bool acts = false;
    int calls = 0;
    UndoLearnHotkey hotkey([&] {
        ++calls;
        return acts;
    });
    hotkey.start();
    const KeyEvent undo{KeyEventType::keyDown, VirtualKey::z, controlOption, false};
    // Nothing learned: the focused application gets Control+Option+Z unchanged.
    EXPECT_EQ(fake.desktop().taps.deliver(undo), KeyTapDecision::pass);
    // Same event, but now the action acts, so the hotkey swallows it.
    acts = true;
    EXPECT_EQ(fake.desktop().taps.deliver(undo), KeyTapDecision::consume);
    // The action ran for both deliveries, including the one that passed, since its result is what
    // decides the outcome.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(fake.desktop().taps.deliver({KeyEventType::keyDown, VirtualKey::v, controlOption, false}),
              KeyTapDecision::pass);
    // Control+Option+V is not this hotkey's key, so the action is not called and the event passes.
    EXPECT_EQ(calls, 2);
}

// A tap-disabled event reaching both hotkeys re-enables each tap once, runs no action and logs one
// line per tap.
TEST_F(HotkeyTest, DisabledHotkeyTapsAreTurnedOnAgain) {
    tessaro::testing::LogCapture logs;
    int pastes = 0;
    int undos = 0;
    RecoveryPasteHotkey paste([&] { ++pastes; });
    // This action would return true if called, so the zero total below shows the disabled event
    // never reached it.
    UndoLearnHotkey undo([&] { return ++undos > 0; });
    paste.start();
    undo.start();
    auto& taps = fake.desktop().taps;
    // deliver hands the event to every live tap and reports pass here.
    EXPECT_EQ(taps.deliver({KeyEventType::tapDisabledByUserInput, 0, controlOption, false}), KeyTapDecision::pass);
    for (const auto& tap : taps.liveTaps()) EXPECT_EQ(tap->enableCalls, 1);
    EXPECT_EQ(pastes + undos, 0);
    // The expected lines follow the order in which the hotkeys were started.
    EXPECT_EQ(logs.standardErrorText(),
              "recovery-paste tap disabled (type=4294967295) — re-enabling\n"
              "undo-learn tap disabled (type=4294967295) — re-enabling\n");
}

// Describes one kind of tap for the permission test: how to build and start it, plus the two log
// lines it must write.
struct TapKind {
    const char* name;
    std::function<std::function<void()>()> makeAndStart;  // returns a function that keeps it alive
    std::string failureLine;
    std::string boundLine;
};

// Creation is refused at first, so each kind must log its failure line once, retry every 2 s, bind
// once refusal ends and then leave no timer.
TEST(KeyTaps, ATapThatCannotBeMadeLogsOnceAndBindsByItselfLater) {
    const std::vector<TapKind> kinds{
        {"push-to-talk",
         [] {
             auto tap = std::make_shared<PushToTalk>(VirtualKey::rightOption, [] {}, [] {});
             tap->start();
             return [tap] {};
         },
         "failed to create push-to-talk event tap — grant Input Monitoring (and Accessibility) in System Settings "
         "→ Privacy & Security; it binds automatically once granted\n",
         "ptt tap bound after permission grant\n"},
        {"recovery paste",
         [] {
             auto tap = std::make_shared<RecoveryPasteHotkey>([] {});
             tap->start();
             return [tap] {};
         },
         "failed to create recovery-paste event tap — grant Accessibility in System Settings → Privacy & Security; "
         "it binds automatically once granted\n",
         "recovery-paste tap bound after permission grant\n"},
        {"undo learn",
         [] {
             auto tap = std::make_shared<UndoLearnHotkey>([] { return false; });
             tap->start();
             return [tap] {};
         },
         "failed to create undo-learn event tap — grant Accessibility in System Settings → Privacy & Security; it "
         "binds automatically once granted\n",
         "undo-learn tap bound after permission grant\n"},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        // A fresh loop and desktop per kind keep attempt counts and timers from leaking into the
        // next kind.
        tessaro::testing::ScopedFakeMainRunLoop loop;
        tessaro::testing::ScopedFakeDesktop desktop;
        auto& taps = desktop.desktop().taps;
        // Refuse tap creation before the tap is built, so the first attempt, made inside start,
        // fails.
        taps.allowsTaps = false;
        tessaro::testing::LogCapture logs;
        // keepAlive is declared last, so the tap it holds is destroyed before the logs, desktop
        // and loop it uses.
        const auto keepAlive = kind.makeAndStart();
        // The failure is logged at once, during start, and only once despite the retries that
        // follow.
        EXPECT_EQ(logs.standardErrorText(), kind.failureLine);
        // 1999 ms falls just short of the first 2 s retry, so only the attempt from start is
        // counted.
        loop.loop().advance(1999ms);
        EXPECT_EQ(taps.attempts, 1);
        loop.loop().advance(1ms + 4s);  // attempts at 2 s, 4 s and 6 s
        EXPECT_EQ(taps.attempts, 4);
        // From here creation succeeds, and the retry at 8 s binds the tap as the fifth attempt.
        taps.allowsTaps = true;
        loop.loop().advance(2s);
        EXPECT_EQ(taps.liveTaps().size(), 1u);
        EXPECT_EQ(logs.standardErrorText(), kind.failureLine + kind.boundLine);
        // Once bound, no retry timer is left, so ten more seconds add no attempt.
        EXPECT_EQ(loop.loop().scheduledTimers(), 0u);
        loop.loop().advance(10s);
        EXPECT_EQ(taps.attempts, 5);
    }
}

}  // namespace
}  // namespace morvane
