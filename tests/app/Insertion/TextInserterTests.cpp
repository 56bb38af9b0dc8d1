/*
 * Checks TextInserter's three ways of putting dictated text into the focused app, using a fake
 * desktop: an accessibility write to the focused element, a paste through a temporarily swapped
 * pasteboard with a control-V key pair, and one synthesized key pair per Unicode scalar. insert
 * tries them in that order and reports which one took. pasteInsert schedules a pasteboard restore
 * on the main run loop 250 ms later, so tests advance the fake loop's clock to observe it. The
 * fixture installs a fake main run loop and a fake desktop for each test.
 */
#include "app/Insertion/TextInserter.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/desktop/FakeDesktop.h"
#include "tests/support/system/FakeRunLoop.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using tessaro::testing::FakeAccessibilityElement;
using tessaro::testing::FakeDesktop;
using TextInserter::InsertResult;
namespace VirtualKey = platform::desktop::VirtualKey;

// A nullopt value leaves AXValue absent rather than empty, which is how the cases tell a field
// exposing no value from one holding text.
std::shared_ptr<FakeAccessibilityElement> focusField(FakeDesktop& desktop, std::optional<std::string> value) {
    auto element = std::make_shared<FakeAccessibilityElement>();
    if (value) element->attributes["AXValue"] = *value;
    desktop.access.focused = element;
    return element;
}

// The characters typed, one string of UTF-16 units per key down.
std::vector<std::u16string> typedKeys(const FakeDesktop& desktop) {
    // Key-ups are dropped, so each down/up pair adds one entry and the posting order is kept.
    std::vector<std::u16string> keys;
    for (const auto& event : desktop.keys.posted)
        if (event.isKeyDown) keys.push_back(event.unicodeString);
    return keys;
}

// Both fakes are members, so they live exactly as long as each test; main is declared first, so it
// is built before the fake desktop and destroyed after it.
class TextInserterTest : public ::testing::Test {
protected:
    FakeDesktop& desktop() { return fake.desktop(); }

    tessaro::testing::ScopedFakeMainRunLoop main;
    tessaro::testing::ScopedFakeDesktop fake;
};

// An empty string is rejected before any method runs: no accessibility write, no pasteboard
// operation, no key and no restore timer.
TEST_F(TextInserterTest, AnEmptyTextFailsWithoutTouchingAnything) {
    focusField(desktop(), "old");
    desktop().board.text = "before";
    EXPECT_EQ(TextInserter::insert(""), InsertResult::failed);
    EXPECT_TRUE(desktop().access.writes.empty());
    EXPECT_TRUE(desktop().board.operations.empty());
    EXPECT_TRUE(desktop().keys.posted.empty());
    EXPECT_EQ(main.loop().scheduledTimers(), 0u);
}

// Each case arranges a desktop on which the earlier methods fail, then checks both the reported
// method and the side effects that method leaves.
TEST_F(TextInserterTest, MethodsAreTriedInOrderUntilOneWorks) {
    struct Case {
        const char* name;
        std::function<void(FakeDesktop&)> arrange;
        InsertResult result;
    };
    // A write counts as accessibility only when the field's value afterwards holds the text. A
    // value that is unchanged, only canonically equal, absent, or refused falls back to paste.
    // Only a failing paste step drops to keystrokes.
    const std::vector<Case> cases{
        {"a field that takes the text", [](FakeDesktop& d) { focusField(d, "old "); }, InsertResult::ax},
        {"a field with no value before but one after",
         [](FakeDesktop& d) {
             // The element starts without AXValue and gains one only through the write, so a value
             // appearing where there was none counts as the text landing.
             focusField(d, std::nullopt)->onSetSelectedText = [](FakeAccessibilityElement& e, std::string_view text) {
                 e.attributes["AXValue"] = std::string(text);
                 return true;
             };
         },
         InsertResult::ax},
        {"a field that ignores the write",
         [](FakeDesktop& d) {
             focusField(d, "old")->onSetSelectedText = [](FakeAccessibilityElement&, std::string_view) { return true; };
         },
         InsertResult::paste},
        {"a field whose value only changes to a canonically equal form",
         [](FakeDesktop& d) {
             // The bytes differ (precomposed é versus e plus a combining acute) but the text is
             // canonically the same, and the expected paste shows such a change is not taken as
             // the insertion.
             focusField(d, "caf\u00E9")->onSetSelectedText = [](FakeAccessibilityElement& e, std::string_view) {
                 e.attributes["AXValue"] = "cafe\u0301";
                 return true;
             };
         },
         InsertResult::paste},
        {"a field exposing no value at all",
         [](FakeDesktop& d) {
             focusField(d, std::nullopt)->onSetSelectedText = [](FakeAccessibilityElement&, std::string_view) {
                 return true;
             };
         },
         InsertResult::paste},
        {"a field refusing the write",
         [](FakeDesktop& d) {
             focusField(d, "old")->onSetSelectedText = [](FakeAccessibilityElement&, std::string_view) { return false; };
         },
         InsertResult::paste},
        {"no focused element", [](FakeDesktop&) {}, InsertResult::paste},
        {"no key for V on this keyboard",
         [](FakeDesktop& d) { d.keys.unpostableKeys = {VirtualKey::v}; }, InsertResult::keystroke},
        {"a pasteboard that cannot be filled",
         [](FakeDesktop& d) { d.board.isWritable = false; }, InsertResult::keystroke},
        {"no synthesized keys at all", [](FakeDesktop& d) { d.keys.isAvailable = false; },
         InsertResult::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh scoped desktop per case keeps one case's focus, pasteboard and posted keys from
        // leaking into the next.
        tessaro::testing::ScopedFakeDesktop scoped;
        auto& desktop = scoped.desktop();
        c.arrange(desktop);
        EXPECT_EQ(TextInserter::insert("hi"), c.result);
        const auto& posted = desktop.keys.posted;
        switch (c.result) {
        case InsertResult::ax:
            // Only the end is checked, since the inserted text may follow whatever the field
            // already held.
            EXPECT_TRUE(desktop.access.focused->attributes["AXValue"].ends_with("hi"));
            EXPECT_TRUE(desktop.board.operations.empty());
            EXPECT_TRUE(posted.empty());
            break;
        case InsertResult::paste:
            // A paste posts exactly one key down and one key up for V, both with only the control
            // modifier.
            ASSERT_EQ(posted.size(), 2u);
            EXPECT_EQ(posted[0].keyCode, VirtualKey::v);
            EXPECT_TRUE(posted[0].isKeyDown);
            EXPECT_FALSE(posted[1].isKeyDown);
            EXPECT_EQ(posted[0].flags, platform::desktop::ModifierFlags::control);
            EXPECT_EQ(posted[1].flags, platform::desktop::ModifierFlags::control);
            break;
        case InsertResult::keystroke: EXPECT_EQ(typedKeys(desktop), (std::vector<std::u16string>{u"h", u"i"})); break;
        case InsertResult::failed: EXPECT_TRUE(posted.empty()); break;
        }
    }
}

// At 249 ms the pasteboard still holds the dictated text; the earlier text returns at exactly 250
// ms.
TEST_F(TextInserterTest, APasteRestoresTheEarlierPlainTextAQuarterSecondLater) {
    desktop().board.text = "before";
    EXPECT_TRUE(TextInserter::pasteInsert("dictated"));
    EXPECT_EQ(desktop().board.text, "dictated");
    main.loop().advance(249ms);
    EXPECT_EQ(desktop().board.text, "dictated");
    main.loop().advance(1ms);
    EXPECT_EQ(desktop().board.text, "before");
}

// When the pasteboard held non-text content, the restore leaves it empty rather than bringing that
// content back.
TEST_F(TextInserterTest, APasteboardThatHeldNoPlainTextIsLeftEmpty) {
    desktop().board.holdsOtherContent = true;  // an image, say
    EXPECT_TRUE(TextInserter::pasteInsert("dictated"));
    main.loop().advance(250ms);
    EXPECT_FALSE(desktop().board.text);
    EXPECT_FALSE(desktop().board.holdsOtherContent);
}

// The second paste at 100 ms saves "first" as the earlier text. The first timer fires at 250 ms
// and restores "original"; the second fires at 350 ms and restores "first".
TEST_F(TextInserterTest, TwoQuickPastesLeaveTheFirstTextBehind) {
    desktop().board.text = "original";
    EXPECT_TRUE(TextInserter::pasteInsert("first"));
    main.loop().advance(100ms);
    EXPECT_TRUE(TextInserter::pasteInsert("second"));
    main.loop().advance(150ms);
    EXPECT_EQ(desktop().board.text, "original");
    main.loop().advance(100ms);
    EXPECT_EQ(desktop().board.text, "first");
}

// pasteInsert returns false when the key pair cannot be posted, but the restore timer still runs.
TEST_F(TextInserterTest, ThePasteboardIsRestoredEvenWhenTheKeysCouldNotBeSent) {
    desktop().board.text = "before";
    desktop().keys.isAvailable = false;
    EXPECT_FALSE(TextInserter::pasteInsert("dictated"));
    main.loop().advance(250ms);
    EXPECT_EQ(desktop().board.text, "before");
}

// A four-byte emoji, then e and a combining acute, make three scalars, so three pairs and six
// events. The emoji goes as one pair holding its UTF-16 surrogates, and the mark gets its own
// pair.
TEST_F(TextInserterTest, KeystrokesTypeOneScalarPerKeyPair) {
    EXPECT_TRUE(TextInserter::keystrokeInsert("\xF0\x9F\x98\x80" "e\u0301"));
    EXPECT_EQ(typedKeys(desktop()), (std::vector<std::u16string>{u"\xD83D\xDE00", u"e", u"\u0301"}));
    const auto& posted = desktop().keys.posted;
    ASSERT_EQ(posted.size(), 6u);
    // Even indices are key downs, and each key up repeats the string of the down just before it;
    // no event carries modifier flags.
    for (size_t i = 0; i < posted.size(); ++i) {
        EXPECT_EQ(posted[i].isKeyDown, i % 2 == 0);
        EXPECT_EQ(posted[i].unicodeString, posted[i - i % 2].unicodeString);
        EXPECT_EQ(posted[i].flags, 0u);
    }
    // Unlike insert, keystrokeInsert accepts an empty string as success and posts nothing.
    EXPECT_TRUE(TextInserter::keystrokeInsert(""));
    EXPECT_EQ(posted.size(), 6u);
}

// Once the fake's allowed posts are used up, typing stops before c: the result is false, and the
// characters already typed stay.
TEST_F(TextInserterTest, KeystrokesStopAtTheFirstKeyThatCannotBePostedAndKeepWhatWasTyped) {
    desktop().keys.postsBeforeFailure = 3;
    EXPECT_FALSE(TextInserter::keystrokeInsert("abc"));
    EXPECT_EQ(typedKeys(desktop()), (std::vector<std::u16string>{u"a", u"b"}));
}

// InsertResult and Method map to the same lowercase log names.
TEST(TextInserterNames, LogNames) {
    EXPECT_EQ(TextInserter::logName(InsertResult::ax), "ax");
    EXPECT_EQ(TextInserter::logName(InsertResult::paste), "paste");
    EXPECT_EQ(TextInserter::logName(InsertResult::keystroke), "keystroke");
    EXPECT_EQ(TextInserter::logName(TextInserter::Method::ax), "ax");
    EXPECT_EQ(TextInserter::logName(TextInserter::Method::paste), "paste");
    EXPECT_EQ(TextInserter::logName(TextInserter::Method::keystroke), "keystroke");
}

}  // namespace
}  // namespace morvane
