/*
 * Drives one PushToTalk tap through the fake desktop, checking that press and release callbacks
 * fire once per hold. This holds however the key reports itself, whether through key down and up
 * events or through Option flag changes. It also pins the tap's listening setup and its transition
 * log lines. Finally it checks recovery when the desktop disables the tap: the same tap is
 * re-enabled, or, when that is refused, the tap is dropped and rebuilt by the 2 s retry timer.
 */
#include "app/Hotkey/PushToTalk.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"
#include "tests/support/desktop/FakeDesktop.h"
#include "tests/support/system/FakeRunLoop.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using platform::desktop::KeyEvent;
using platform::desktop::KeyEventType;
using platform::desktop::ModifierFlags::option;
namespace VirtualKey = platform::desktop::VirtualKey;

// Builders for the three event kinds; key down and up carry no modifier flags, while flagsOf
// carries the flag bits the key reports.
KeyEvent keyDownOf(uint16_t key, bool isRepeat = false) { return {KeyEventType::keyDown, key, 0, isRepeat}; }
KeyEvent keyUpOf(uint16_t key) { return {KeyEventType::keyUp, key, 0, false}; }
KeyEvent flagsOf(uint16_t key, uint64_t flagBits) { return {KeyEventType::flagsChanged, key, flagBits, false}; }

class PushToTalkTest : public ::testing::Test {
protected:
    tessaro::testing::LogCapture logs;
    tessaro::testing::ScopedFakeMainRunLoop main;
    tessaro::testing::ScopedFakeDesktop fake;
    int presses = 0;
    int releases = 0;
    // The fixture's own tap is built but started only by the tests that use it; the sequence test
    // starts a fresh one per sequence instead.
    PushToTalk ptt{VirtualKey::rightOption, [this] { ++presses; }, [this] { ++releases; }};
};

// One event, with the running totals of callbacks expected after it.
struct Step {
    KeyEvent event;
    int presses;   // counted after the event
    int releases;
};

struct Sequence {
    const char* name;
    std::vector<Step> steps;
};

TEST_F(PushToTalkTest, PressAndReleaseFireOnceEachWhateverRoadTheKeyTakes) {
    // Only events on key 61 move the held state, and 58 is the key the names call left Option. A
    // 61 flag event still showing Option, as while the other Option key is down, keeps the hold;
    // only a 61 event with the flag clear releases. Key down and flag events share one held state.
    const std::vector<Sequence> sequences{
        {"repeated key downs fire one press",
         {{keyDownOf(61), 1, 0}, {keyDownOf(61, true), 1, 0}, {keyDownOf(61, true), 1, 0}, {keyUpOf(61), 1, 1}, {keyUpOf(61), 1, 1}}},
        {"repeated Option flags fire one press",
         {{flagsOf(61, option), 1, 0}, {flagsOf(61, option), 1, 0}, {flagsOf(61, 0), 1, 1}, {flagsOf(61, 0), 1, 1}}},
        {"key up or Option clear while not held fire nothing", {{keyUpOf(61), 0, 0}, {flagsOf(61, 0), 0, 0}}},
        {"left Option alone is ignored", {{flagsOf(58, option), 0, 0}, {flagsOf(58, 0), 0, 0}, {keyDownOf(58), 0, 0}}},
        {"the other Option still held keeps the key down until right shows the flag clear",
         {{flagsOf(58, option), 0, 0},
          {flagsOf(61, option), 1, 0},
          {flagsOf(61, option), 1, 0},  // right released, left still down
          {flagsOf(58, 0), 1, 0},
          {flagsOf(61, option), 1, 0},
          {flagsOf(61, 0), 1, 1}}},
        {"a key down ended by a flags change", {{keyDownOf(61), 1, 0}, {flagsOf(61, 0), 1, 1}}},
        {"other keys pass by", {{keyDownOf(VirtualKey::v), 0, 0}, {flagsOf(VirtualKey::control, option), 0, 0}}},
    };
    for (const auto& sequence : sequences) {
        SCOPED_TRACE(sequence.name);
        // Totals are reset and a fresh tap is started for each sequence, so the state held at the
        // end of one sequence cannot affect the next.
        presses = releases = 0;
        PushToTalk fresh{VirtualKey::rightOption, [this] { ++presses; }, [this] { ++releases; }};
        fresh.start();
        for (size_t i = 0; i < sequence.steps.size(); ++i) {
            // Only the fresh tap is live, because the fixture's tap is never started in this test.
            fake.desktop().taps.deliver(sequence.steps[i].event);
            EXPECT_EQ(presses, sequence.steps[i].presses) << "after step " << i;
            EXPECT_EQ(releases, sequence.steps[i].releases) << "after step " << i;
        }
    }
}

TEST_F(PushToTalkTest, ListensWithoutConsumingAndLogsEachTransition) {
    ptt.start();
    const auto taps = fake.desktop().taps.liveTaps();
    ASSERT_EQ(taps.size(), 1u);
    // A listening tap, unlike the hotkeys' filter taps.
    EXPECT_FALSE(taps[0]->isFilter);
    // Pinned as a raw value, distinct from the hotkeys' mask.
    EXPECT_EQ(taps[0]->eventMask, 0x1C00u);
    fake.desktop().taps.deliver(keyDownOf(61));
    fake.desktop().taps.deliver(keyUpOf(61));
    fake.desktop().taps.deliver(flagsOf(61, option));
    fake.desktop().taps.deliver(flagsOf(61, 0));
    // One log line per event and one per fired callback; the flags line shows whether Option is
    // set on the event and whether the key was held before it.
    EXPECT_EQ(logs.standardErrorText(),
              "ptt keyDown\nptt firePress\nptt keyUp\nptt fireRelease\n"
              "ptt flagsChanged: isDown=true me.down=false\nptt firePress\n"
              "ptt flagsChanged: isDown=false me.down=true\nptt fireRelease\n");
}

// A timeout disable re-enables the existing tap. When both re-enabling and creation are refused,
// the tap is dropped and rebuilt by the 2 s retry once creation is allowed again.
TEST_F(PushToTalkTest, ADisabledTapIsTurnedOnAgainOrMadeAnewWhenItCannotBe) {
    ptt.start();
    auto& taps = fake.desktop().taps;
    taps.deliver({KeyEventType::tapDisabledByTimeout, 0, 0, false});
    ASSERT_EQ(taps.liveTaps().size(), 1u);
    EXPECT_EQ(taps.liveTaps()[0]->enableCalls, 1);
    EXPECT_EQ(logs.standardErrorText(), "ptt tap disabled (type=4294967294) — re-enabling\n");

    // The display went away: the tap cannot come back, so it is made again once it can.
    taps.allowsEnable = false;
    taps.allowsTaps = false;
    // With enabling refused, this disable leaves no live tap.
    taps.deliver({KeyEventType::tapDisabledByUserInput, 0, 0, false});
    EXPECT_TRUE(taps.liveTaps().empty());
    // The retry at 2 s still fails, and the one at 4 s succeeds.
    main.loop().advance(2s);
    taps.allowsTaps = true;
    main.loop().advance(2s);
    ASSERT_EQ(taps.liveTaps().size(), 1u);
    // The rebuilt tap works: a key down on 61 fires the first press of this test.
    taps.deliver(keyDownOf(61));
    EXPECT_EQ(presses, 1);
    // The second disable still logs its re-enabling line although enabling is refused, and the
    // rebuild logs the same bound line as a late permission grant.
    EXPECT_NE(logs.standardErrorText().find("ptt tap disabled (type=4294967295) — re-enabling\n"), std::string::npos);
    EXPECT_NE(logs.standardErrorText().find("ptt tap bound after permission grant\n"), std::string::npos);
}

}  // namespace
}  // namespace morvane
