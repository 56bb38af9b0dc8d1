/*
 * Tests EditObserver, which arms after an insertion through the accessibility API and then watches
 * the focused field for 30 s. It reports at most one correction of the inserted text. Table tests
 * check the two static helpers: attributedEdit decides whether a new field value is an edit of the
 * inserted span alone, and caretCharacterIndex turns a caret counted in Unicode scalars into
 * user-perceived characters. The fixture runs on a fake desktop, a fake accessibility layer and a
 * fake run loop, so time passes only through advance calls. Outcomes are read from the callback
 * records and the standard-error log.
 */
#include "app/Accessibility/EditObserver.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/AppPaths.h"
#include "app/IPCClient.h"
#include "app/IPCMessage.h"
#include "platform/foundation/Json.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RepeatedText.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/app/FakeCoreServer.h"
#include "tests/support/desktop/FakeDesktop.h"
#include "tests/support/system/FakeRunLoop.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using tessaro::testing::FakeAccessibilityElement;
using Correction = EditObserver::Correction;

// start counts user-perceived characters in the baseline: in "Dear hi Bob", index 5 is the "h".
// The text before and after the span must stay exactly the same; the middle of the new value
// becomes the edited text. Canonically equal forms count as unchanged. Both the inserted and the
// edited text are limited to 512 characters.
TEST(EditObserverAttribution, FindsTheCorrectionOnlyInsideTheInsertedSpan) {
    struct Case {
        const char* name;
        std::string baseline;
        std::string inserted;
        int64_t start;
        std::string newValue;
        std::optional<Correction> expected;
    };
    // 512 is the largest length accepted, both for the inserted text and for the edited text.
    const std::string long512 = tessaro::testing::repeatedText("a", 512);
    const std::string long513 = tessaro::testing::repeatedText("a", 513);
    const std::vector<Case> cases{
        {"a replaced word", "hello world", "hello world", 0, "hello word", Correction{"hello world", "hello word"}},
        {"the whole insertion deleted", "hello world", "hello world", 0, "", Correction{"hello world", ""}},
        {"text typed right after the insertion", "hi", "hi", 0, "hi there", Correction{"hi", "hi there"}},
        {"an edit between an old head and tail", "Dear hi Bob", "hi", 5, "Dear hey Bob", Correction{"hi", "hey"}},
        {"an emoji counts as one character", "\U0001F44D\U0001F3FD so", "so", 2, "\U0001F44D\U0001F3FD sew",
         Correction{"so", "sew"}},
        {"the head changed", "Dear hi Bob", "hi", 5, "Deer hey Bob", std::nullopt},
        {"the tail changed", "Dear hi Bob", "hi", 5, "Dear hey Rob", std::nullopt},
        {"nothing changed", "Dear hi Bob", "hi", 5, "Dear hi Bob", std::nullopt},
        {"only a canonically equal form", "caf\u00E9", "caf\u00E9", 0, "cafe\u0301", std::nullopt},
        {"the inserted text is not where the start says", "Dear hi Bob", "hi", 4, "Dear hey Bob", std::nullopt},
        {"the span runs past the baseline", "hi", "hi", 1, "ho", std::nullopt},
        {"a negative start", "hi", "hi", -1, "ho", std::nullopt},
        {"too short to hold head and tail", "Dear hi Bob", "hi", 5, "Dear", std::nullopt},
        {"512 characters inserted", long512, long512, 0, long512.substr(1) + "b",
         Correction{long512, long512.substr(1) + "b"}},
        {"513 characters inserted", long513, long513, 0, "b", std::nullopt},
        {"512 characters edited", "hi", "hi", 0, long512, Correction{"hi", long512}},
        {"513 characters edited", "hi", "hi", 0, long513, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EditObserver::attributedEdit(c.baseline, c.inserted, c.start, c.newValue), c.expected) << c.name;
}

// A caret given in scalars maps to a count of grapheme clusters, and a caret past the end is
// clamped to the end. In the skin-tone case, the five scalars make up a cluster, a space, "h" and
// "i", which is four characters.
TEST(EditObserverAttribution, TheCaretIsCountedInUserPerceivedCharacters) {
    struct Case {
        std::string value;
        int64_t caretScalars;
        int64_t index;
    };
    const std::vector<Case> cases{
        {"abc", 2, 2},
        {"e\u0301x", 2, 1},                     // a combining mark is one character with its base
        {"\U0001F1EB\U0001F1F7ab", 3, 2},      // a flag is two scalars
        {"\U0001F44D\U0001F3FD hi", 5, 4},     // an emoji with a skin tone, too
        {"abc", 9, 3},                          // past the end: the end
        {"abc", 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EditObserver::caretCharacterIndex(c.value, c.caretScalars), c.index) << c.value;
}

// Records the five callback arguments in order, so whole sequences can be compared at once.
struct Emitted {
    std::string inserted;
    std::string edited;
    std::optional<std::string> contextApp;
    std::string method;
    uint64_t elapsedMs;
    bool operator==(const Emitted&) const = default;
};

// Public: the case tables act on the fixture from lambdas.
class EditObserverTest : public ::testing::Test {
public:
    // Focuses a field holding the value with the caret (in scalars) after it, unless given.
    std::shared_ptr<FakeAccessibilityElement> focusField(const std::string& value,
                                                         std::optional<int64_t> caret = std::nullopt) {
        auto element = std::make_shared<FakeAccessibilityElement>();
        element->attributes["AXValue"] = value;
        element->caret = caret;
        access().focused = element;
        return element;
    }

    // By default it arms as an accessibility insertion from a fixed context app, recording every
    // callback into emitted.
    void arm(const std::string& inserted, std::optional<std::string> contextApp = "com.example.editor",
             TextInserter::Method method = TextInserter::Method::ax) {
        observer->beginWatching(inserted, method, std::move(contextApp),
                                [this](const std::string& i, const std::string& e, const std::optional<std::string>& app,
                                       const std::string& m, uint64_t ms) { emitted.push_back({i, e, app, m, ms}); });
    }

    tessaro::testing::FakeAccessibility& access() { return fake.desktop().access; }
    tessaro::testing::FakeRunLoop& loop() { return main.loop(); }

    // Idle means not armed, no observation registered and no timer pending. An observation or
    // timer left behind after a watch ends shows up here.
    void expectIdle() {
        EXPECT_FALSE(observer->isArmed());
        EXPECT_EQ(access().liveObservations(), 0u);
        EXPECT_EQ(loop().scheduledTimers(), 0u);
    }

    // Members are built in declaration order, so the fake run loop and the fake desktop exist
    // before EditObserver::make runs, and they are destroyed after the observer.
    tessaro::testing::ScopedFakeMainRunLoop main;
    tessaro::testing::ScopedFakeDesktop fake;
    tessaro::testing::LogCapture logs;
    std::shared_ptr<EditObserver> observer = EditObserver::make();
    std::vector<Emitted> emitted;
};

// Each refusal logs its reason and leaves the observer idle. An empty insertion is refused without
// any log line.
TEST_F(EditObserverTest, ArmingIsRefusedWithTheReason) {
    struct Case {
        const char* name;
        std::function<void(EditObserverTest&)> arrange;
        TextInserter::Method method;
        std::string inserted;
        std::string log;
    };
    const auto plainField = [](EditObserverTest& t) { t.focusField("hi"); };
    const std::vector<Case> cases{
        {"pasted", plainField, TextInserter::Method::paste, "hi",
         "edit-observer: not armed: insertion was via paste, not ax\n"},
        {"typed", plainField, TextInserter::Method::keystroke, "hi",
         "edit-observer: not armed: insertion was via keystroke, not ax\n"},
        {"nothing inserted", plainField, TextInserter::Method::ax, "", ""},
        {"no focus", [](EditObserverTest&) {}, TextInserter::Method::ax, "hi",
         "edit-observer: not armed: no focused element\n"},
        {"a password role", [](EditObserverTest& t) { t.focusField("hi")->attributes["AXRole"] = "AXSecureTextField"; },
         TextInserter::Method::ax, "hi", "edit-observer: not armed: secure field\n"},
        {"a password subrole",
         [](EditObserverTest& t) { t.focusField("hi")->attributes["AXSubrole"] = "AXSecureTextField"; },
         TextInserter::Method::ax, "hi", "edit-observer: not armed: secure field\n"},
        {"no value", [](EditObserverTest& t) { t.focusField("hi")->attributes.erase("AXValue"); },
         TextInserter::Method::ax, "hi",
         "edit-observer: not armed: focused element exposes no AXValue (web/Electron view?)\n"},
        {"no process", [](EditObserverTest& t) { t.focusField("hi")->processId.reset(); }, TextInserter::Method::ax,
         "hi", "edit-observer: not armed: AXObserver setup failed\n"},
        {"not observable", [](EditObserverTest& t) { t.focusField("hi")->isObservable = false; },
         TextInserter::Method::ax, "hi", "edit-observer: not armed: AXObserver setup failed\n"},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case keeps each case's log separate from the others.
        tessaro::testing::LogCapture caseLogs;
        // Clears the focus left by the previous case; the "no focus" case depends on this.
        access().focused.reset();
        c.arrange(*this);
        arm(c.inserted, "com.example.editor", c.method);
        EXPECT_EQ(caseLogs.standardErrorText(), c.log) << c.name;
        expectIdle();
    }
}

// Arming happens at 0 and changes come at 5 s and 6 s. Each change restarts the 1500 ms debounce,
// so the report comes at 7.5 s.
TEST_F(EditObserverTest, ChangesCoalesceIntoOneCorrectionWithTheFiveValues) {
    auto field = focusField("hello world");
    arm("hello world");
    EXPECT_TRUE(observer->isArmed());
    loop().advance(5s);
    access().changeValue(*field, "hello wor");
    loop().advance(1s);
    access().changeValue(*field, "hello word");
    loop().advance(1499ms);
    // Only 7499 ms have passed since arming, still 1 ms short of the settle.
    EXPECT_TRUE(emitted.empty());
    loop().advance(1ms);
    // Elapsed time counts from arming, not from the last change.
    EXPECT_EQ(emitted, (std::vector<Emitted>{{"hello world", "hello word", "com.example.editor", "ax", 7500}}));
    // Emitting ends the watch: the observer disarms, and its observation and timer go away.
    expectIdle();
    EXPECT_EQ(logs.standardErrorText(),
              "edit-observer: armed for com.example.editor — edit a word within 30s\n"
              "edit-observer: observed a value change; debouncing 1500ms\n"
              "edit-observer: observed a value change; debouncing 1500ms\n"
              "edit-observer: emitting correction: \"hello world\" -> \"hello word\"\n");
    // One insertion, one correction: a later change is not watched.
    access().changeValue(*field, "hello");
    // The change made after the report is not reported.
    loop().advance(2s);
    EXPECT_EQ(emitted.size(), 1u);
}

TEST_F(EditObserverTest, WatchesEndWithoutACorrection) {
    struct Case {
        const char* name;
        std::function<void(EditObserverTest&, FakeAccessibilityElement&)> act;
        std::string lastLog;
    };
    // A change at 28.6 s would settle at 30.1 s, after the 30 s window has closed, so the window
    // expires first.
    const std::vector<Case> cases{
        {"a change settling after the window",
         [](EditObserverTest& t, FakeAccessibilityElement& field) {
             t.loop().advance(28600ms);
             t.access().changeValue(field, "Dear hey Bob");
             t.loop().advance(1500ms);
         },
         "edit-observer: window expired without an attributable edit\n"},
        {"no change at all", [](EditObserverTest& t, FakeAccessibilityElement&) { t.loop().advance(30s); },
         "edit-observer: window expired without an attributable edit\n"},
        {"the focus moved on",
         [](EditObserverTest& t, FakeAccessibilityElement& field) {
             t.access().changeValue(field, "Dear hey Bob");
             // Focus moves to another element before the debounce fires.
             t.focusField("elsewhere");
             t.loop().advance(1500ms);
         },
         "edit-observer: settle skipped: focus/element lost\n"},
        {"the value became unreadable",
         [](EditObserverTest& t, FakeAccessibilityElement& field) {
             t.access().changeValue(field, "Dear hey Bob");
             field.attributes.erase("AXValue");
             t.loop().advance(1500ms);
         },
         "edit-observer: settle skipped: focus/element lost\n"},
        {"a change before the insertion",
         [](EditObserverTest& t, FakeAccessibilityElement& field) {
             // The word before the insertion changed, so the edit falls outside the inserted span.
             t.access().changeValue(field, "Deer hi Bob");
             t.loop().advance(1500ms);
         },
         "edit-observer: edit not attributable to our insertion region (ignored)\n"},
        {"a change after the insertion",
         [](EditObserverTest& t, FakeAccessibilityElement& field) {
             t.access().changeValue(field, "Dear hi Rob");
             t.loop().advance(1500ms);
         },
         "edit-observer: edit not attributable to our insertion region (ignored)\n"},
        {"a change undone",
         [](EditObserverTest& t, FakeAccessibilityElement& field) {
             t.access().changeValue(field, "Dear ho Bob");
             // The change is undone before settling, so the final value equals the baseline and
             // nothing can be attributed.
             t.access().changeValue(field, "Dear hi Bob");
             t.loop().advance(1500ms);
         },
         "edit-observer: edit not attributable to our insertion region (ignored)\n"},
        {"the next push-to-talk press",
         [](EditObserverTest& t, FakeAccessibilityElement& field) {
             t.access().changeValue(field, "Dear hey Bob");
             // teardown cancels the pending settle, so the last log line is the change that was
             // observed.
             t.observer->teardown();
             t.loop().advance(2s);
         },
         "edit-observer: observed a value change; debouncing 1500ms\n"},
    };
    for (const auto& c : cases) {
        // Caret 7 sits right after "Dear hi", the end of the inserted "hi".
        auto field = focusField("Dear hi Bob", 7);
        arm("hi");
        // The capture starts after arming, so the arming line is left out of each case's log.
        tessaro::testing::LogCapture caseLogs;
        c.act(*this, *field);
        const auto text = caseLogs.standardErrorText();
        EXPECT_TRUE(text.ends_with(c.lastLog)) << c.name << ": " << text;
        EXPECT_TRUE(emitted.empty()) << c.name;
        expectIdle();
        // Nothing is left to fire later.
        access().changeValue(*field, "Dear hey Bob");
        loop().advance(31s);
        EXPECT_TRUE(emitted.empty()) << c.name;
    }
}

TEST_F(EditObserverTest, AnEmojiBeforeTheCaretLeavesTheCorrectionAttributable) {
    // The platform gives the caret in scalars: a thumbs-up with a skin tone is two of them.
    const std::string head = "\U0001F44D\U0001F3FD ";
    // Caret 14 scalars are 13 characters, which is the end of "hello world" after the emoji
    // cluster and the space.
    auto field = focusField(head + "hello world!", 14);
    // With no context app, the arming log shows "?".
    arm("hello world", std::nullopt);
    access().changeValue(*field, head + "hello word!");
    loop().advance(1500ms);
    // The change comes at arming time, so the elapsed time is just the 1500 ms debounce.
    EXPECT_EQ(emitted, (std::vector<Emitted>{{"hello world", "hello word", std::nullopt, "ax", 1500}}));
    EXPECT_TRUE(logs.standardErrorText().starts_with("edit-observer: armed for ? — edit a word within 30s\n"));
}

TEST_F(EditObserverTest, ANewArmingReplacesTheWatchOfTheLastInsertion) {
    auto first = focusField("one");
    arm("one");
    auto second = focusField("one two", 7);
    arm("two");
    // The second arming replaced the first observation instead of adding to it.
    EXPECT_EQ(access().liveObservations(), 1u);
    // The first field's change is ignored, and only the second field's edit is reported.
    access().changeValue(*first, "once");
    access().changeValue(*second, "one too");
    loop().advance(1500ms);
    EXPECT_EQ(emitted, (std::vector<Emitted>{{"two", "too", "com.example.editor", "ax", 1500}}));
}

TEST_F(EditObserverTest, TheCorrectionReachesTheCoreAsObservedEdit) {
    tessaro::testing::TemporaryHome home;
    tessaro::testing::FakeCoreServer server{AppPaths::coreSocketPath()};
    IPCClient client(AppPaths::coreSocketPath().string());
    auto field = focusField("hi");
    // Runs once with a context app and once without one. In the message without it, the
    // context_app key is left out.
    for (const auto& contextApp : {std::optional<std::string>("com.example.editor"), std::optional<std::string>()}) {
        // Resets the field to "hi", since the first round left "hi there" in it.
        access().changeValue(*field, "hi");
        observer->beginWatching("hi", TextInserter::Method::ax, contextApp,
                                [&client](const std::string& inserted, const std::string& edited,
                                          const std::optional<std::string>& app, const std::string& method,
                                          uint64_t elapsedMs) {
                                    client.send("edit", IPCMessage::ObservedEdit{inserted, edited, app, method,
                                                                                 elapsedMs});
                                });
        // 2 s before the change plus the 1500 ms debounce gives 3500 ms elapsed.
        loop().advance(2s);
        access().changeValue(*field, "hi there");
        loop().advance(1500ms);
    }
    // Both messages arrive on the single connection in the order they were sent.
    auto& connection = server.connection(0);
    EXPECT_EQ(connection.waitForMessage(0),
              platform::foundation::Json::parse(
                  R"({"type":"ObservedEdit","id":"edit","inserted":"hi","edited":"hi there",)"
                  R"("context_app":"com.example.editor","insertion_method":"ax","elapsed_ms":3500})"));
    EXPECT_EQ(connection.waitForMessage(1),
              platform::foundation::Json::parse(R"({"type":"ObservedEdit","id":"edit","inserted":"hi",)"
                                                R"("edited":"hi there","insertion_method":"ax","elapsed_ms":3500})"));
}

}  // namespace
}  // namespace morvane
