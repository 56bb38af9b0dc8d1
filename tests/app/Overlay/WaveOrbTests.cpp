/*
 * Tests the orb's drawing pieces. Pure functions cover flash intensity, colour blending, the
 * colour tables, value noise and the outline radii. WaveOrbFrame copies an OverlayModel at a tick
 * into mode, bands, rms, flash and time, and derives its glow, ink bounds and drawn body from
 * them. WaveOrbDiagnostics keeps static counters, and WaveOrb logs when it appears and disappears.
 * Drawing tests render at scale 1 into 128 x 128 images and inspect pixels. Several expectations
 * are golden numbers computed outside this code.
 */
#include "app/Overlay/WaveOrb.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktop/Drawing/DrawingContext.h"
#include "platform/desktop/Drawing/ImageSurface.h"
#include "platform/desktop/Drawing/Layout.h"
#include "tests/support/LogCapture.h"

namespace morvane {
namespace {

using platform::drawing::Color;
using Clock = OverlayModel::Clock;

Clock::time_point afterSeconds(Clock::time_point start, double seconds) {
    // duration_cast truncates the fractional seconds to the clock's tick, far below the 1e-6
    // tolerance used with it.
    return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

TEST(WaveOrb, FlashRisesOverAFifthOfASecondAndFadesBy0_6) {
    const Clock::time_point start = Clock::now();
    struct Case {
        double secondsAfterStart;
        double intensity;
    };
    // The rows trace a linear rise to 1 at 0.24 s (0.12 s gives 0.5) and a linear fall to 0 at 0.6
    // s (0.42 s gives 0.18 / 0.36 = 0.5). Before the start and after 0.6 s the intensity is 0.
    const std::vector<Case> cases{
        {0, 0}, {0.06, 0.25}, {0.12, 0.5}, {0.24, 1}, {0.42, 0.5}, {0.51, 0.25}, {0.6, 0}, {0.61, 0}, {5, 0},
        {-0.1, 0},  // a start in the future
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(computeFlashIntensity(afterSeconds(start, c.secondsAfterStart), start), c.intensity, 1e-6)
            << c.secondsAfterStart << " s";
    }
    // Without a flash start there is no flash at all.
    EXPECT_EQ(computeFlashIntensity(start, std::nullopt), 0.0);
}

TEST(WaveOrb, BlendMovesEachComponentAndClampsTheFraction) {
    const Color from{0.2, 0.4, 0.6, 1};
    const Color into{1, 0, 0.6, 0.5};
    struct Case {
        double t;
        Color expected;
    };
    // Blending is linear in every component, opacity included: t = 0.5 gives red 0.2 + 0.5 * 0.8 =
    // 0.6 and opacity 0.75. The fraction is clamped to [0, 1], and NaN yields from.
    const std::vector<Case> cases{
        {-1, from}, {0, from}, {0.5, {0.6, 0.2, 0.6, 0.75}}, {1, into}, {3, into}, {std::nan(""), from},
    };
    for (const auto& c : cases) {
        const Color got = blend(from, into, c.t);
        EXPECT_NEAR(got.red, c.expected.red, 1e-12) << c.t;
        EXPECT_NEAR(got.green, c.expected.green, 1e-12) << c.t;
        EXPECT_NEAR(got.blue, c.expected.blue, 1e-12) << c.t;
        EXPECT_NEAR(got.opacity, c.expected.opacity, 1e-12) << c.t;
    }
}

TEST(WaveOrb, ColourTablesAreTheClosedAuroraRamp) {
    const auto& stops = auroraStops();
    ASSERT_EQ(stops.size(), 9u);
    const std::vector<double> locations{0, 0.15, 0.3, 0.42, 0.55, 0.68, 0.82, 0.92, 1};
    // Nine stops at fixed locations; the last colour equals the first, so the ramp joins up where
    // it wraps.
    for (size_t i = 0; i < stops.size(); ++i) EXPECT_DOUBLE_EQ(stops[i].location, locations[i]);
    EXPECT_EQ(stops.front().color, Color::rgb255(14, 58, 54));
    EXPECT_EQ(stops.back().color, stops.front().color);
    EXPECT_EQ(stops[4].color, Color::rgb255(230, 158, 184));
    EXPECT_EQ(glowColor(), Color::rgb255(42, 158, 140));
    EXPECT_EQ(flashColor(WaveOrbFlash::success), Color::rgb255(34, 197, 94));
    EXPECT_EQ(flashColor(WaveOrbFlash::error), Color::rgb255(239, 68, 68));
}

// Golden values from the noise's definition evaluated independently (python, 64-bit floats).
TEST(WaveOrb, ValueNoiseMatchesItsLatticeAndIsContinuous) {
    struct Case {
        double x, y, n;
    };
    const std::vector<Case> cases{
        {0.3, 0.7, 0.5365139382104226},
        {-2.25, 5.5, 0.5547350045775659},
        {3, -2, 0.474396431382047},  // a lattice point: its corner value
    };
    // At an integer lattice point such as (3, -2) the noise equals that corner's value exactly.
    for (const auto& c : cases) EXPECT_NEAR(valueNoise(c.x, c.y), c.n, 1e-9) << c.x << ", " << c.y;

    for (double y : {-1.5, 0.25, 7.75}) {
        for (double border : {-3.0, 1.0, 4.0}) {
            // Points 2e-9 apart across integer borders on either axis must agree to 1e-6, so the
            // interpolation has no seams.
            EXPECT_NEAR(valueNoise(border - 1e-9, y), valueNoise(border + 1e-9, y), 1e-6);
            EXPECT_NEAR(valueNoise(y, border - 1e-9), valueNoise(y, border + 1e-9), 1e-6);
        }
    }
    // Samples an 8 x 8 area on steps of 0.37 and 0.41 to check that the noise stays within [0, 1].
    for (double x = -4; x < 4; x += 0.37) {
        for (double y = -4; y < 4; y += 0.41) {
            const double n = valueNoise(x, y);
            EXPECT_GE(n, 0);
            EXPECT_LE(n, 1);
        }
    }
}

TEST(WaveOrb, OutlineRadiiStayWithinEachModesRange) {
    struct Case {
        const char* name;
        WaveOrbMode mode;
        double bands;
        double lowest, highest;
    };
    // The limits are a base of 14 plus or minus the mode's swings: idle 1.5 + 1.44, processing 2 +
    // 2.7, silent recording and inserted 0.7, loud recording 12.25 around 17.5.
    const std::vector<Case> cases{
        {"idle breathes", WaveOrbMode::idle, 0, 14 - 1.5 - 1.44, 14 + 1.5 + 1.44},
        {"processing pulses", WaveOrbMode::processing, 0, 14 - 2 - 2.7, 14 + 2 + 2.7},
        {"recording, silent", WaveOrbMode::recording, 0, 13.3, 14.7},
        {"inserted, silent", WaveOrbMode::inserted, 0, 13.3, 14.7},
        {"recording, loud", WaveOrbMode::recording, 1, 5.25, 29.75},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        double lowest = 100, highest = 0;
        for (double t = 0; t < 40; t += 0.173) {
            // Sweeps 40 seconds in steps of 0.173 from 8e8 and gathers every outline point's
            // radius at each step.
            for (double r : waveOrbRadii(c.mode, 8e8 + t, c.bands, c.bands, c.bands)) {
                lowest = std::min(lowest, r);
                highest = std::max(highest, r);
            }
        }
        EXPECT_GE(lowest, c.lowest - 1e-9);
        EXPECT_LE(highest, c.highest + 1e-9);
        // The outline really moves across most of its range.
        EXPECT_LT(lowest, c.lowest + 0.6 * (c.highest - c.lowest) / 2);
        EXPECT_GT(highest, c.highest - 0.6 * (c.highest - c.lowest) / 2);
    }
}

// Golden radii of point 5 (angle 2 pi 5 / 64), from the formulas evaluated independently (python).
TEST(WaveOrb, OutlineRadiiFollowTheirFormulas) {
    // Index 5 of the 64 outline points, compared with golden numbers at 1e-9.
    EXPECT_NEAR(waveOrbRadii(WaveOrbMode::idle, 0, 0, 0, 0)[5], 14.980236772462145, 1e-9);
    EXPECT_NEAR(waveOrbRadii(WaveOrbMode::processing, 1, 0, 0, 0)[5], 12.407426246398806, 1e-9);
    EXPECT_NEAR(waveOrbRadii(WaveOrbMode::recording, 10, 0.5, 0.5, 0.5)[5], 20.402902131924016, 1e-9);
    // Idle and processing ignore the bands.
    EXPECT_EQ(waveOrbRadii(WaveOrbMode::idle, 3, 1, 1, 1), waveOrbRadii(WaveOrbMode::idle, 3, 0, 0, 0));
}

TEST(WaveOrb, ModeAndGlowFollowTheState) {
    struct Case {
        OverlayState state;
        WaveOrbMode mode;
        double glow;  // with bass 0.5, mids 0.25, treble 1 and a level of 0.9
    };
    // Listening draws as recording and finalizing as processing, inserted stays inserted, and
    // every other state rests as idle. The glow follows rms except in recording, where it sums
    // band terms (0.2 + 0.1 + 0.2 for these bands), and in inserted, where it is 0.5.
    const std::vector<Case> cases{
        {OverlayState::idle(), WaveOrbMode::idle, 0.9},
        {OverlayState::hidden(), WaveOrbMode::idle, 0.9},
        {OverlayState::error("x"), WaveOrbMode::idle, 0.9},
        {OverlayState::savedForRecovery(2), WaveOrbMode::idle, 0.9},
        {OverlayState::learned("w"), WaveOrbMode::idle, 0.9},
        {OverlayState::listening(), WaveOrbMode::recording, 0.2 + 0.1 + 0.2},
        {OverlayState::finalizing(), WaveOrbMode::processing, 0.9},
        {OverlayState::inserted(1, 2), WaveOrbMode::inserted, 0.5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(waveOrbMode(c.state), c.mode) << c.state.description();
        WaveOrbFrame frame;
        frame.mode = c.mode;
        frame.bass = 0.5;
        frame.mids = 0.25;
        frame.treble = 1;
        frame.rms = 0.9;
        EXPECT_NEAR(frame.glowLevel(), c.glow, 1e-12) << c.state.description();
    }
    // The glow's ends: level 0 and level 1.
    WaveOrbFrame quiet;
    // A default frame has level 0, giving opacity 0.3 and radius 8; rms 1 gives 0.7 and 33.
    EXPECT_DOUBLE_EQ(quiet.glowOpacity(), 0.3);
    EXPECT_DOUBLE_EQ(quiet.glowRadius(), 8);
    WaveOrbFrame loud;
    loud.rms = 1;
    EXPECT_DOUBLE_EQ(loud.glowOpacity(), 0.7);
    EXPECT_DOUBLE_EQ(loud.glowRadius(), 33);
    EXPECT_STREQ(waveOrbModeName(WaveOrbMode::processing), "processing");
}

TEST(WaveOrb, EverythingAFrameDrawsLiesWithinItsInkBounds) {
    tessaro::testing::LogCapture quiet;
    const struct {
        const char* name;
        WaveOrbMode mode;
        double bands, rms;
    } cases[] = {
        {"resting", WaveOrbMode::idle, 0, 0},
        {"resting with a glow", WaveOrbMode::idle, 0, 0.6},
        {"processing", WaveOrbMode::processing, 0, 0.3},
        {"recording loudly", WaveOrbMode::recording, 1, 1},
        {"inserted", WaveOrbMode::inserted, 0.5, 0},
    };
    for (const auto& c : cases) {
        for (const double now : {8e8, 8e8 + 0.37, 8e8 + 2.9}) {
            SCOPED_TRACE(::testing::Message() << c.name << " at " << now);
            WaveOrbFrame frame;
            frame.mode = c.mode;
            frame.bass = frame.mids = frame.treble = c.bands;
            frame.rms = c.rms;
            frame.now = now;
            const auto image = platform::drawing::renderImage(frame.body(), {128, 128}, 1);
            ASSERT_TRUE(image.has_value());
            // The fractional ink bounds are widened to whole pixels; every pixel with any alpha
            // must lie inside them.
            const auto bounds = platform::drawing::PixelRect::covering(frame.inkBounds({128, 128}, 1), 1);
            int inked = 0, outside = 0;
            for (int y = 0; y < 128; ++y) {
                for (int x = 0; x < 128; ++x) {
                    if (image->pixel(x, y).alpha == 0) continue;
                    ++inked;
                    outside += !(x >= bounds.x && x < bounds.maxX() && y >= bounds.y && y < bounds.maxY());
                }
            }
            // Requires some ink, so an empty render cannot pass as lying within bounds.
            EXPECT_GT(inked, 0);
            EXPECT_EQ(outside, 0);
        }
    }
    // At rest the bounds leave most of the window out.
    WaveOrbFrame resting;
    resting.now = 8e8;
    const auto bounds = resting.inkBounds({128, 128}, 1);
    // At rest the bounds cover less than 5461 of the 16384 pixels.
    EXPECT_LT(bounds.width * bounds.height, 128 * 128 / 3);
}

TEST(WaveOrb, FrameTakesTheModelAndTheTick) {
    OverlayModel model;
    model.setState(OverlayState::listening());
    // Eleven levels of 1 make rms 1, and 0.24 s after the flash start is its peak of 1.
    model.setAudioLevels(std::vector<float>(11, 1.0f));
    model.triggerFlash(WaveOrbFlash::error);
    const Clock::time_point tick = afterSeconds(*model.flashStart(), 0.24);
    const WaveOrbFrame frame = WaveOrbFrame::of(model, tick);
    EXPECT_EQ(frame.mode, WaveOrbMode::recording);
    EXPECT_DOUBLE_EQ(frame.bass, model.smoothBass());
    EXPECT_DOUBLE_EQ(frame.rms, 1);
    EXPECT_EQ(frame.flash, WaveOrbFlash::error);
    EXPECT_NEAR(frame.flashIntensity, 1, 1e-6);
    // The reference date is 2001-01-01 00:00:00 UTC.
    EXPECT_DOUBLE_EQ(secondsSinceReferenceDate(Clock::from_time_t(978307200)), 0);
    EXPECT_DOUBLE_EQ(secondsSinceReferenceDate(Clock::from_time_t(978307260)), 60);
}

TEST(WaveOrb, AtAFlashPeakTheBlobIsUniformlyTheFlashColour) {
    WaveOrbDiagnostics::reset();
    for (WaveOrbFlash flash : {WaveOrbFlash::success, WaveOrbFlash::error}) {
        WaveOrbFrame frame;
        frame.mode = WaveOrbMode::inserted;
        frame.flash = flash;
        frame.flashIntensity = 1;
        frame.now = 8e8;
        platform::drawing::ImageSurface image(128, 128);
        {
            tessaro::testing::LogCapture quiet;
            platform::drawing::DrawingContext context(image, 1);
            frame.drawBlob(context, {128, 128}, frame.now, 0, 0, 0, 1);
        }
        const platform::drawing::Pixel expected =
            flash == WaveOrbFlash::success ? platform::drawing::Pixel{34, 197, 94, 255} : platform::drawing::Pixel{239, 68, 68, 255};
        // Inside the smallest radius (13.3) every pixel is the flash colour; far outside nothing.
        int checked = 0;
        // Checks only pixel centres within 12.5 of (64, 64), inside the smallest silent radius
        // 13.3, so the soft edge is excluded. About 491 pixels qualify, hence more than 400.
        for (int y = 50; y < 78; ++y) {
            for (int x = 50; x < 78; ++x) {
                if (std::hypot(x + 0.5 - 64, y + 0.5 - 64) > 12.5) continue;
                EXPECT_EQ(image.pixel(x, y), expected) << x << ", " << y;
                ++checked;
            }
        }
        EXPECT_GT(checked, 400);
        // (64, 20) is 44 pixels from the centre, well beyond the largest inserted radius of 14.7.
        EXPECT_EQ(image.pixel(64, 20).alpha, 0);
    }
    // Without a flash the aurora's middle shows: not uniformly one colour.
    WaveOrbFrame plain;
    plain.mode = WaveOrbMode::idle;
    plain.now = 8e8;
    platform::drawing::ImageSurface image(128, 128);
    {
        tessaro::testing::LogCapture quiet;
        platform::drawing::DrawingContext context(image, 1);
        plain.drawBlob(context, {128, 128}, plain.now, 0, 0, 0, 0);
    }
    // Points 10 pixels left and right of the centre differ once no flash covers the ramp.
    EXPECT_NE(image.pixel(54, 64), image.pixel(74, 64));
}

TEST(WaveOrb, DiagnosticsLogEachModesFirstFrameAndEvery120th) {
    WaveOrbDiagnostics::reset();
    tessaro::testing::LogCapture capture;
    WaveOrbDiagnostics::logFirstDraw(WaveOrbMode::idle, {128, 128}, 0, 0.4, 1e-05);
    // The counter is shared across modes. Call 1 logs idle's FIRST line, and the 118 calls that
    // follow log nothing. Call 120 both logs recording's FIRST line and, being the 120th, a sample
    // line.
    for (int i = 0; i < 118; ++i) WaveOrbDiagnostics::logFirstDraw(WaveOrbMode::idle, {128, 128}, 0, 0, 0);
    WaveOrbDiagnostics::logFirstDraw(WaveOrbMode::recording, {128, 96.5}, 0.25, 0.5, 0.75);
    // Whole numbers print with .0, while 1e-05 keeps its exponent form.
    EXPECT_EQ(capture.standardErrorText(),
              "orb draw FIRST mode=idle size=(128.0, 128.0) bass=0.0 mids=0.4 treble=1e-05\n"
              "orb draw FIRST mode=recording size=(128.0, 96.5) bass=0.25 mids=0.5 treble=0.75\n"
              "orb draw sample mode=recording size=(128.0, 96.5) bass=0.25 mids=0.5 treble=0.75\n");
    EXPECT_EQ(WaveOrbDiagnostics::sampleCounter(), 120);
    EXPECT_EQ(WaveOrbDiagnostics::seenModes(), (std::set<std::string>{"idle", "recording"}));
    // The diagnostics are static, so they are reset again to keep their counts from leaking into
    // other tests.
    WaveOrbDiagnostics::reset();
}

TEST(WaveOrb, AppearingAndLeavingAreLoggedWithTheState) {
    OverlayModel model;
    model.setState(OverlayState::inserted(3, 412));
    tessaro::testing::LogCapture capture;
    // Each temporary orb logs the model's state description as it stands at the call, so the
    // second line shows the error set after construction of the first.
    WaveOrb(model).onAppear();
    model.setState(OverlayState::error("mic"));
    WaveOrb(model).onDisappear();
    EXPECT_EQ(capture.standardErrorText(),
              "orb onAppear state=inserted(wordCount: 3, durationMs: 412)\n"
              "orb onDisappear state=error(message: \"mic\")\n");
}

}  // namespace
}  // namespace morvane
