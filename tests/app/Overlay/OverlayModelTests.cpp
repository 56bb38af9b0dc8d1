/*
 * Checks OverlayModel. The model holds the overlay's OverlayState, three smoothed audio bands, an
 * overall level, and an optional flash with its start time. It notifies will-change observers
 * before every stored value is assigned. Audio levels shape the bands only while listening; in
 * other states, each nonempty batch decays them instead. The last tests cover OverlayState's
 * textual form, equality, transient cases and payload accessors.
 */
#include "app/Overlay/OverlayModel.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace morvane {
namespace {

std::vector<float> levelsOf(size_t count, float level) { return std::vector<float>(count, level); }

// A new model is hidden, with every band and the level at zero and neither a flash nor a start
// time.
TEST(OverlayModel, StartsHiddenAndSilentWithoutFlash) {
    OverlayModel model;
    EXPECT_EQ(model.state(), OverlayState::hidden());
    EXPECT_EQ(model.smoothBass(), 0.0);
    EXPECT_EQ(model.smoothMids(), 0.0);
    EXPECT_EQ(model.smoothTreble(), 0.0);
    EXPECT_EQ(model.rmsLevel(), 0.0);
    EXPECT_FALSE(model.activeFlash().has_value());
    EXPECT_FALSE(model.flashStart().has_value());
}

// Expected values follow the shaping min((gain x raw)^0.4, 1) and the smoothing
// v + (target - v) x 0.4 when rising, x 0.08 when falling, worked out by hand (python). Levels
// are exact binary fractions so the float-to-double widening adds no error.
TEST(OverlayModel, BandsRiseFastFallSlowAndDecayOutsideListening) {
    struct Case {
        const char* name;
        std::vector<std::vector<float>> whileListening;
        std::vector<std::vector<float>> thenIdle;
        double bass, mids, treble, rms;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> ones = levelsOf(11, 1);
    // Traced for one band: a loud batch saturates the target at 1, so 0 rises to 0.4, then 0.4 +
    // 0.6 x 0.4 = 0.64, then 0.784. Silence after one loud batch falls to 0.4 - 0.4 x 0.08 =
    // 0.368. The rms column is set straight from the batch, not smoothed. Decay multiplies by 0.9
    // per batch: 0.4 becomes 0.36, then 0.324.
    const std::vector<Case> cases{
        {"one loud batch", {ones}, {}, 0.4, 0.4, 0.4, 1},
        {"two loud batches", {ones, ones}, {}, 0.64, 0.64, 0.64, 1},
        {"three loud batches", {ones, ones, ones}, {}, 0.784, 0.784, 0.784, 1},
        {"silence after loud falls 8 %", {ones, levelsOf(11, 0)}, {}, 0.368, 0.368, 0.368, 0},
        // Targets 0.6^0.4, 0.5^0.4, 0.75^0.4.
        {"quarter levels", {levelsOf(11, 0.25f)}, {}, 0.32607724384236914, 0.3031433133020796,
         0.3565204915932007, 0.25},
        // Every raw band 0.125 (treble from the one level at position 7): targets 0.3^0.4,
        // 0.25^0.4, 0.375^0.4.
        {"eight levels", {levelsOf(8, 0.125f)}, {}, 0.24712034022696475, 0.22973967099940698,
         0.27019200770412266, 0.125},
        // Bass still divides by 4: raw 0.375, target 0.9^0.4; no mids or treble levels.
        {"two levels", {{0.75f, 0.75f}}, {}, 0.3834926062056731, 0, 0, 0.75},
        // Bass 0.25 (target 0.6^0.4), mids and treble saturated.
        {"distinct bands", {{0.125f, 0.25f, 0.375f, 0.25f, 0.5f, 0.75f, 0.5f, 0.5f, 1.0f, 0.25f, 0.0625f}}, {},
         0.32607724384236914, 0.4, 0.4, 1},
        // Clamped before any use: 2 counts as 1, -1 and NaN as 0 (raw bass 0.5, saturated).
        {"out of range levels", {{2, -1, nan, 2, 2, 2, 2, 2, 2, 2, 2}}, {}, 0.4, 0.4, 0.4, 1},
        {"only negative levels", {{-3, -1}}, {}, 0, 0, 0, 0},
        // Only the first 11 are used: the loud twelfth level is not the maximum.
        {"twelve levels", {{0.125f, 0.125f, 0.125f, 0.125f, 0.125f, 0.125f, 0.125f, 0.125f, 0.125f, 0.125f, 0.125f, 1}},
         {}, 0.24712034022696475, 0.22973967099940698, 0.27019200770412266, 0.125},
        {"empty batch while listening", {ones, {}}, {}, 0.4, 0.4, 0.4, 1},
        // Outside listening every band and the level lose 10 % and the levels are ignored.
        {"decay outside listening", {ones}, {levelsOf(11, 0)}, 0.36, 0.36, 0.36, 0.9},
        {"two decays", {ones}, {ones, ones}, 0.324, 0.324, 0.324, 0.81},
        {"empty batch outside listening", {ones}, {{}}, 0.4, 0.4, 0.4, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OverlayModel model;
        // Idle batches come after switching to finalizing, the only way to reach the decay path;
        // an empty batch changes nothing in either state.
        model.setState(OverlayState::listening());
        for (const auto& batch : c.whileListening) model.setAudioLevels(batch);
        model.setState(OverlayState::finalizing());
        for (const auto& batch : c.thenIdle) model.setAudioLevels(batch);
        EXPECT_NEAR(model.smoothBass(), c.bass, 1e-12);
        EXPECT_NEAR(model.smoothMids(), c.mids, 1e-12);
        EXPECT_NEAR(model.smoothTreble(), c.treble, 1e-12);
        EXPECT_NEAR(model.rmsLevel(), c.rms, 1e-12);
    }
}

// resetAudioLevels zeroes only the audio values; state, flash kind and flash start survive.
TEST(OverlayModel, ResetSilencesBandsButKeepsStateAndFlash) {
    OverlayModel model;
    model.setState(OverlayState::listening());
    model.setAudioLevels(levelsOf(11, 1));
    model.triggerFlash(WaveOrbFlash::error);
    const auto start = model.flashStart();
    model.resetAudioLevels();
    EXPECT_EQ(model.smoothBass(), 0.0);
    EXPECT_EQ(model.smoothMids(), 0.0);
    EXPECT_EQ(model.smoothTreble(), 0.0);
    EXPECT_EQ(model.rmsLevel(), 0.0);
    EXPECT_EQ(model.state(), OverlayState::listening());
    EXPECT_EQ(model.activeFlash(), WaveOrbFlash::error);
    EXPECT_EQ(model.flashStart(), start);
}

// The second start is compared with >= because both flashes can fall on the same clock reading.
TEST(OverlayModel, LaterFlashReplacesKindAndRestartsItsClock) {
    OverlayModel model;
    const auto before = OverlayModel::Clock::now();
    model.triggerFlash(WaveOrbFlash::success);
    ASSERT_TRUE(model.flashStart().has_value());
    const auto first = *model.flashStart();
    EXPECT_GE(first, before);
    EXPECT_LE(first, OverlayModel::Clock::now());
    model.triggerFlash(WaveOrbFlash::error);
    EXPECT_EQ(model.activeFlash(), WaveOrbFlash::error);
    EXPECT_GE(*model.flashStart(), first);
}

// Observers hear of every assignment before the value is stored, changed or not.
TEST(OverlayModel, ObserversAreToldBeforeEachAssignment) {
    OverlayModel model;
    std::vector<std::string> statesSeen;
    // The observer reads state() when notified, so it sees the old value: hidden before the first
    // assignment, listening before the repeat of the same value.
    const auto id = model.addWillChangeObserver([&] { statesSeen.push_back(model.state().description()); });

    model.setState(OverlayState::listening());
    model.setState(OverlayState::listening());
    EXPECT_EQ(statesSeen, (std::vector<std::string>{"hidden", "listening"}));

    statesSeen.clear();
    model.setAudioLevels(levelsOf(11, 0.5f));  // three bands and the level
    EXPECT_EQ(statesSeen.size(), 4u);
    // An empty batch assigns nothing, so nobody is notified.
    model.setAudioLevels({});
    EXPECT_EQ(statesSeen.size(), 4u);
    // Reset assigns all four audio values, giving four notifications even though nothing changes
    // here.
    model.resetAudioLevels();
    EXPECT_EQ(statesSeen.size(), 8u);
    model.triggerFlash(WaveOrbFlash::success);  // the flash and its start
    EXPECT_EQ(statesSeen.size(), 10u);

    // After removal by id, the observer is not called again.
    model.removeWillChangeObserver(id);
    model.setState(OverlayState::idle());
    EXPECT_EQ(statesSeen.size(), 10u);
}

TEST(OverlayModel, ObserverMayRemoveItselfWhileBeingTold) {
    OverlayModel model;
    int calls = 0;
    OverlayModel::ObserverId id = 0;
    // id is captured by reference and is set once addWillChangeObserver returns, before any
    // notification, so the lambda removes its own entry; the second setState shows the removal
    // holds.
    id = model.addWillChangeObserver([&] {
        ++calls;
        model.removeWillChangeObserver(id);
    });
    model.setState(OverlayState::idle());
    model.setState(OverlayState::listening());
    EXPECT_EQ(calls, 1);
}

TEST(OverlayState, TextualFormNamesTheCaseAndItsLabelledPayload) {
    struct Case {
        OverlayState state;
        std::string text;
    };
    const std::vector<Case> cases{
        {OverlayState::inserted(3, 412), "inserted(wordCount: 3, durationMs: 412)"},
        {OverlayState::inserted(-1, 0), "inserted(wordCount: -1, durationMs: 0)"},
        {OverlayState::savedForRecovery(5), "savedForRecovery(wordCount: 5)"},
        {OverlayState::error("nothing transcribed"), "error(message: \"nothing transcribed\")"},
        {OverlayState::error("say \"hi\"\\\n\x1b"), "error(message: \"say \\\"hi\\\"\\\\\\n\\u{1B}\")"},
        {OverlayState::learned("Walnut"), "learned(word: \"Walnut\")"},
        {OverlayState::learned(""), "learned(word: \"\")"},
        {OverlayState::hidden(), "hidden"},
        {OverlayState::idle(), "idle"},
        {OverlayState::listening(), "listening"},
        {OverlayState::finalizing(), "finalizing"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.state.description(), c.text);
}

// Equality needs the same case and payload, and strings compare case-sensitively. The same number
// under savedForRecovery and inserted is unequal. learned and inserted are transient; finalizing
// is not.
TEST(OverlayState, EqualByCaseAndPayload) {
    EXPECT_EQ(OverlayState::inserted(3, 412), OverlayState::inserted(3, 412));
    EXPECT_NE(OverlayState::inserted(3, 412), OverlayState::inserted(3, 413));
    EXPECT_NE(OverlayState::savedForRecovery(3), OverlayState::inserted(3, 0));
    EXPECT_NE(OverlayState::error("a"), OverlayState::learned("a"));
    EXPECT_NE(OverlayState::error("a"), OverlayState::error("A"));
    EXPECT_EQ(OverlayState::idle(), OverlayState::idle());
    EXPECT_NE(OverlayState::idle(), OverlayState::hidden());

    EXPECT_TRUE(OverlayState::learned("x").isTransient());
    EXPECT_TRUE(OverlayState::inserted(1, 1).isTransient());
    EXPECT_FALSE(OverlayState::finalizing().isTransient());
}

// A payload accessor succeeds only for cases carrying that field and otherwise throws
// std::logic_error, even on cases that carry a different payload.
TEST(OverlayState, AskingForAPayloadTheCaseLacksThrows) {
    EXPECT_EQ(OverlayState::savedForRecovery(7).wordCount(), 7);
    EXPECT_EQ(OverlayState::inserted(2, 90).durationMs(), 90);
    EXPECT_EQ(OverlayState::error("m").message(), "m");
    EXPECT_EQ(OverlayState::learned("w").word(), "w");
    EXPECT_THROW(OverlayState::idle().wordCount(), std::logic_error);
    EXPECT_THROW(OverlayState::savedForRecovery(1).durationMs(), std::logic_error);
    EXPECT_THROW(OverlayState::learned("w").message(), std::logic_error);
    EXPECT_THROW(OverlayState::error("m").word(), std::logic_error);
}

}  // namespace
}  // namespace morvane
