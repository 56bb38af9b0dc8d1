/*
 * Drives PunctuationCommitLayer through partials, end-of-utterance and manual commits, resets and
 * its debounce timer. The tests check how text splits into committed and ghost parts and which
 * updates reach the callback. A manual clock fires the debounce timer deterministically and
 * reports how many timers are pending; one test runs on the steady clock instead. The fixture
 * collects every update, so tests can compare what the callback saw with the values returned.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "speech/ASR/Shared/PunctuationCommitLayer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Waiting.h"
#include "tests/support/streaming/ManualCommitLayerClock.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;

const std::set<std::string> commitLayerSentenceMarks = {".", "?", "!"};

class PunctuationCommitLayerTest : public ::testing::Test {
protected:
    // 0.5 is the debounce in seconds, exercised below at 500 ms; every update the layer reports is
    // appended to updates_.
    std::shared_ptr<PunctuationCommitLayer> makeLayer(bool commitOnTimeout = true) {
        auto layer = PunctuationCommitLayer::create(0.5, commitLayerSentenceMarks, commitOnTimeout, clock_);
        layer->setUpdateCallback([this](const CommitLayerUpdate& update) { updates_.push_back(update); });
        return layer;
    }
    std::shared_ptr<testing::ManualCommitLayerClock> clock_ = std::make_shared<testing::ManualCommitLayerClock>();
    std::vector<CommitLayerUpdate> updates_;
};

TEST_F(PunctuationCommitLayerTest, SplitsPartialsIntoCommittedAndGhostText) {
    enum class Step { partial, eou, manual };
    struct Case {
        std::string name;
        std::vector<std::pair<Step, std::string>> steps;  // the last step's update is checked
        std::string committed;
        std::string ghost;
        std::string total;
        std::optional<CommitReason> reason;
        size_t pendingTimers;
    };
    // The cases show the rules: a commit runs through the last mark and any white space after it,
    // a space follows a mark at the very end, a commit joining text that does not end in white
    // space inserts one, totalText is committed plus ghost with no separator, and a timer is left
    // pending just where the last partial committed nothing.
    const std::vector<Case> cases = {
        {"no mark", {{Step::partial, "Hello world"}}, "", "Hello world", "Hello world", std::nullopt, 1},
        {"mark then tail",
         {{Step::partial, "Hello world"}, {Step::partial, "Hello world. How are"}},
         "Hello world. ", "How are", "Hello world. How are", CommitReason::punctuation("."), 0},
        {"mark at the end", {{Step::partial, "Done."}}, "Done. ", "", "Done. ", CommitReason::punctuation("."), 0},
        {"last mark decides", {{Step::partial, "One. Two! Three"}}, "One. Two! ", "Three", "One. Two! Three",
         CommitReason::punctuation("!"), 0},
        {"white space after the mark kept", {{Step::partial, "Why?\n  next"}}, "Why?\n  ", "next", "Why?\n  next",
         CommitReason::punctuation("?"), 0},
        {"join adds a space", {{Step::partial, "Hi"}, {Step::manual, ""}, {Step::partial, "there"}, {Step::eou, ""}},
         "Hi there", "", "Hi there", CommitReason::endOfUtterance(), 0},
        {"join after a mark adds none", {{Step::partial, "Hi. there"}, {Step::eou, ""}}, "Hi. there", "",
         "Hi. there", CommitReason::endOfUtterance(), 0},
        {"empty ghost still reports", {{Step::manual, ""}}, "", "", "", CommitReason::manualCommit(), 0},
        {"no separator in the total",
         {{Step::partial, "Hi there"}, {Step::eou, ""}, {Step::partial, "more"}},
         "Hi there", "more", "Hi theremore", std::nullopt, 1},
    };
    for (const Case& c : cases) {
        // A fresh layer per case keeps committed text from carrying over between cases; updates_
        // is cleared for the same reason.
        auto layer = makeLayer();
        updates_.clear();
        CommitLayerUpdate last;
        for (const auto& [step, text] : c.steps) {
            switch (step) {
                case Step::partial: last = layer->processPartialText(text); break;
                case Step::eou: last = layer->processEOU(); break;
                case Step::manual: last = layer->manualCommit(); break;
            }
        }
        EXPECT_EQ(last.committedText, c.committed) << c.name;
        EXPECT_EQ(last.ghostText, c.ghost) << c.name;
        EXPECT_EQ(last.totalText, c.total) << c.name;
        EXPECT_EQ(last.lastCommitReason, c.reason) << c.name;
        EXPECT_EQ(clock_->pendingCount(), c.pendingTimers) << c.name;
        // Every step, a manual commit with an empty ghost included, produces exactly one callback
        // update.
        ASSERT_EQ(updates_.size(), c.steps.size()) << c.name;
        EXPECT_EQ(updates_.back().totalText, c.total) << c.name;
    }
}

TEST_F(PunctuationCommitLayerTest, MarksAreWholeUserPerceivedCharacters) {
    // With a multibyte mark, the split falls after the whole mark, and a space is appended after
    // it as after ".".
    auto layer = PunctuationCommitLayer::create(0.5, {"\u3002"}, true, clock_);
    const auto update = layer->processPartialText("\u4f60\u597d\u3002\u518d");
    EXPECT_EQ(update.committedText, "\u4f60\u597d\u3002 ");
    EXPECT_EQ(update.ghostText, "\u518d");
    // "." followed by a combining mark is another character.
    EXPECT_EQ(makeLayer()->processPartialText("a.\u0301b").ghostText, "a.\u0301b");
}

TEST_F(PunctuationCommitLayerTest, DebounceCommitsTheGhostOnTheClock) {
    auto layer = makeLayer();
    layer->processPartialText("Hello");
    // 499 ms is one short of the 0.5 s debounce, so only the partial's own update exists.
    clock_->advance(499ms);
    EXPECT_EQ(updates_.size(), 1u);
    clock_->advance(1ms);
    ASSERT_EQ(updates_.size(), 2u);
    EXPECT_EQ(updates_[1].committedText, "Hello");
    EXPECT_EQ(updates_[1].ghostText, "");
    EXPECT_EQ(updates_[1].lastCommitReason, CommitReason::debounceTimeout());

    // A newer partial cancels the running timer and starts its own.
    layer->processPartialText("a");
    clock_->advance(400ms);
    layer->processPartialText("ab");
    clock_->advance(400ms);
    // The timer restarted at "ab" has run 400 ms, so the updates are those of "Hello", its timer
    // commit, "a" and "ab".
    EXPECT_EQ(updates_.size(), 4u);
    clock_->advance(100ms);
    ASSERT_EQ(updates_.size(), 5u);
    // The debounced ghost joins the earlier commit with a space: "Hello" then "ab" gives "Hello
    // ab".
    EXPECT_EQ(updates_[4].committedText, "Hello ab");

    // An empty ghost commits nothing when the timer fires.
    layer->processPartialText("");
    clock_->advance(1s);
    // The empty partial's update is the sixth; the timer adds none.
    EXPECT_EQ(updates_.size(), 6u);
}

TEST_F(PunctuationCommitLayerTest, WithoutCommitOnTimeoutTheGhostWaits) {
    auto layer = makeLayer(false);
    layer->processPartialText("Hello");
    // Ten seconds far exceed the debounce, yet no timer commit happens when commitOnTimeout is
    // false.
    clock_->advance(10s);
    EXPECT_EQ(updates_.size(), 1u);
    EXPECT_EQ(layer->processEOU().committedText, "Hello");
}

TEST_F(PunctuationCommitLayerTest, ResetReportsEmptyTextsAndDisarmsTheTimer) {
    auto layer = makeLayer();
    layer->processPartialText("One. two");
    layer->processPartialText("three");
    layer->reset();
    // Two partials and the reset give three updates; the reset's update clears the texts and the
    // reason.
    ASSERT_EQ(updates_.size(), 3u);
    EXPECT_EQ(updates_[2].totalText, "");
    EXPECT_EQ(updates_[2].committedText, "");
    EXPECT_EQ(updates_[2].lastCommitReason, std::nullopt);
    // "three" left a timer armed; after the reset it must not fire.
    clock_->advance(1s);
    EXPECT_EQ(updates_.size(), 3u);
}

TEST_F(PunctuationCommitLayerTest, AReleasedLayerIsNotCalledByItsTimer) {
    auto layer = makeLayer();
    std::weak_ptr<PunctuationCommitLayer> weak = layer;
    layer->processPartialText("pending");
    // Releasing the only owner must destroy the layer while its timer is still pending.
    layer.reset();
    EXPECT_TRUE(weak.expired());  // the timer does not keep it alive
    clock_->advance(1s);
    // Only the partial's update exists: the timer found no layer to commit.
    EXPECT_EQ(updates_.size(), 1u);
}

// A callback calling back into its layer fails at once with an error naming the call, instead of
// waiting for itself; on the debounce timer the failure is logged, never thrown onto the clock.
TEST_F(PunctuationCommitLayerTest, AnUpdateCallbackCallingBackIntoTheLayerFailsAtOnce) {
    struct Case {
        const char* operation;
        std::function<void(PunctuationCommitLayer&)> call;
    };
    const std::vector<Case> cases = {
        {"PunctuationCommitLayer::processPartialText()", [](PunctuationCommitLayer& l) { l.processPartialText("b"); }},
        {"PunctuationCommitLayer::processEOU()", [](PunctuationCommitLayer& l) { l.processEOU(); }},
        {"PunctuationCommitLayer::manualCommit()", [](PunctuationCommitLayer& l) { l.manualCommit(); }},
        {"PunctuationCommitLayer::reset()", [](PunctuationCommitLayer& l) { l.reset(); }},
        {"PunctuationCommitLayer::setUpdateCallback()",
         [](PunctuationCommitLayer& l) { l.setUpdateCallback([](const CommitLayerUpdate&) {}); }},
    };
    for (const Case& c : cases) {
        auto layer = PunctuationCommitLayer::create(0.5, commitLayerSentenceMarks, true, clock_);
        // The callback calls back into the layer during its own update, which must throw rather
        // than block.
        layer->setUpdateCallback([&](const CommitLayerUpdate&) { c.call(*layer); });
        try {
            layer->processPartialText("a");
            // Reaching this line means the re-entrant call did not throw.
            ADD_FAILURE() << c.operation << " was let through";
        } catch (const std::logic_error& error) {
            EXPECT_NE(std::string(error.what()).find(c.operation), std::string::npos) << error.what();
        }
        // Capture starts after the thrown call, so only the timer's logging is checked: the
        // pending debounce fires inside advance, its update re-enters the layer again, and that
        // failure must show in the log.
        testing::LogCapture log;
        clock_->advance(1s);
        EXPECT_FALSE(log.entriesContaining("Debounce commit failed: " + std::string(c.operation)).empty())
            << c.operation;
    }
}

TEST(PunctuationCommitLayerSystemClockTest, CommitsAfterTheDebounceOnTheSteadyClock) {
    testing::Countdown committed(1);
    // A 10 ms debounce on the real clock; waitFor reports whether the debounce update arrived.
    auto layer = PunctuationCommitLayer::create(0.01, commitLayerSentenceMarks, true);
    layer->setUpdateCallback([&](const CommitLayerUpdate& update) {
        if (update.lastCommitReason == CommitReason::debounceTimeout()) committed.countDown();
    });
    layer->processPartialText("soon");
    EXPECT_TRUE(committed.waitFor());
    // A negative debounce is refused at creation.
    EXPECT_ANY_THROW(PunctuationCommitLayer::create(-1, commitLayerSentenceMarks, true));
}

}  // namespace
}  // namespace tessaro
