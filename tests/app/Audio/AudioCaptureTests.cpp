/*
 * Tests the capture meter, the level bridge and the capture lifecycle against a fake audio system.
 * meterLevels splits a chunk into eleven segments and maps each segment's rms to a level in [0,
 * 1]. AudioLevelBridge holds the latest eleven levels. The fixture builds a capture that appends
 * each published level vector under a mutex. It feeds the capture 48 kHz stereo sine buffers
 * through the fake's capture node, and stop hands back the 16 kHz mono samples gathered since the
 * last start. The lifecycle tests cover a repeated start, a stop without a capture, refused
 * authorization and a failed engine start.
 */
#include "app/Audio/AudioCapture.h"

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/Audio/AudioLevelBridge.h"
#include "platform/foundation/PlatformError.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ThrownError.h"
#include "tests/support/audio/AudioFixtures.h"
#include "tests/support/audio/FakeAudioSystem.h"

namespace morvane {
namespace {

using platform::audio::AudioFormat;
using platform::audio::AuthorizationStatus;
using tessaro::testing::FakeAudioSystem;
using tessaro::testing::LogCapture;

// The meter's formula for one segment: 20 log10(rms), mapped from [-50, -6] dBFS to [0, 1].
float expectedCaptureLevel(float rms) {
    // Worked values: rms 1 is 0 dBFS, giving 50/44 ≈ 1.14, which clamps to 1. An amplitude at −28
    // dBFS gives (−28 + 50)/44 = 0.5. Silence gives log10(0) = −inf, which clamps to 0.
    const float level = (20.0f * std::log10(rms) + 50.0f) / 44.0f;
    return std::clamp(level, 0.0f, 1.0f);
}

TEST(AudioCaptureMeter, LevelsOfConstantChunks) {
    // A constant chunk's rms is the absolute value of its samples, so this value lands exactly in
    // the middle of the meter's range.
    const float minus28dBFS = std::pow(10.0f, -28.0f / 20.0f);
    const struct {
        size_t count;
        float value;
        float level;
    } cases[] = {
        {1024, 0.0f, 0.0f}, {1024, 1.0f, 1.0f}, {1024, -1.0f, 1.0f}, {341, minus28dBFS, 0.5f}, {0, 1.0f, 0.0f},
    };
    // Silence clamps to 0, and ±1 clamps to 1. The empty chunk still yields eleven levels, all 0,
    // rather than an empty vector.
    for (const auto& c : cases) {
        const auto levels = AudioCapture::meterLevels(std::vector<float>(c.count, c.value));
        ASSERT_EQ(levels.size(), 11u);
        for (float level : levels) EXPECT_NEAR(level, c.level, 1e-5) << c.count << " samples of " << c.value;
    }
}

TEST(AudioCaptureMeter, SegmentsFollowTheChunkLength) {
    // One full-scale sample in a silent chunk lights only the segment holding it, at the level of
    // rms = sqrt(1 / segment length).
    const struct {
        size_t count;
        size_t loudSample;
        size_t segment;
        size_t segmentLength;
    } cases[] = {
        {341, 340, 10, 31}, {341, 309, 9, 31}, {341, 0, 0, 31},  // s = 31, the last segment 310..340
        {15, 14, 10, 5},    {15, 10, 10, 5},   {15, 9, 9, 1},    // s = 1, the last segment 10..14
        {5, 4, 4, 1},                                            // single samples, then six zeros
        {22, 21, 10, 2},    {23, 22, 10, 3},                     // s = 2 from 22 samples on
    };
    // Segment length s is count/11 rounded down, but never less than 1, and the last segment takes
    // every sample from index 10·s on. For example, 15 samples give s = 1 and a last segment
    // 10..14 of five samples, so a loud sample there has rms sqrt(1/5).
    for (const auto& c : cases) {
        std::vector<float> chunk(c.count, 0.0f);
        chunk[c.loudSample] = 1.0f;
        const auto levels = AudioCapture::meterLevels(chunk);
        ASSERT_EQ(levels.size(), 11u);
        for (size_t i = 0; i < 11; ++i) {
            const float expected =
                i == c.segment ? expectedCaptureLevel(std::sqrt(1.0f / static_cast<float>(c.segmentLength))) : 0.0f;
            EXPECT_NEAR(levels[i], expected, 1e-5) << "n=" << c.count << " loud=" << c.loudSample << " level " << i;
        }
    }
}

// The bridge starts at eleven zeros. A publish overwrites only as many leading entries as it
// carries, and any values past the eleventh are dropped.
TEST(AudioLevelBridge, PublishesOverTheFirstEntries) {
    AudioLevelBridge bridge;
    EXPECT_EQ(bridge.latest(), std::vector<float>(11, 0.0f));
    std::vector<float> all(11);
    for (size_t i = 0; i < all.size(); ++i) all[i] = 0.1f * static_cast<float>(i);
    bridge.publish(all);
    EXPECT_EQ(bridge.latest(), all);

    // Only entries 0..2 change here; entries 3..10 keep 0.3 through 1.0.
    bridge.publish({1.0f, 1.0f, 1.0f});
    auto expected = all;
    std::fill_n(expected.begin(), 3, 1.0f);
    EXPECT_EQ(bridge.latest(), expected);

    // Thirteen values are cut to the first eleven.
    bridge.publish(std::vector<float>(13, 0.5f));
    EXPECT_EQ(bridge.latest(), std::vector<float>(11, 0.5f));
}

// Level vectors are published from the code that runs the capture callback, so they are collected
// under levelsMutex and read back as a copy.
class AudioCaptureTest : public ::testing::Test {
protected:
    // The returned capture shares the fake system and its callback captures this, so it must not
    // outlive the fixture.
    AudioCapture makeCapture() {
        return AudioCapture(
            [this](const std::vector<float>& levels) {
                std::lock_guard guard(levelsMutex);
                published.push_back(levels);
            },
            system);
    }

    // Plays the capture thread: `frames` frames of a 48 kHz stereo sine in 1024-frame buffers.
    void deliverSine(size_t frames) {
        const auto format = *AudioFormat::standard(48000, 2);
        const auto sine = tessaro::testing::sineWave(440, 48000, frames, 0.5f);
        for (size_t offset = 0; offset < frames; offset += 1024) {
            // The last buffer may be shorter: 48000 frames make 46 full buffers and one of 896
            // frames.
            const size_t count = std::min<size_t>(1024, frames - offset);
            std::vector<float> part(sine.begin() + static_cast<ptrdiff_t>(offset),
                                    sine.begin() + static_cast<ptrdiff_t>(offset + count));
            // ASSERT_TRUE inside this helper returns only from deliverSine, so a test whose buffer
            // is refused still runs on to its later checks.
            ASSERT_TRUE(system->capture->deliver(tessaro::testing::makePCMBuffer(format, {part, part})));
        }
    }

    std::vector<std::vector<float>> levelsPublished() {
        std::lock_guard guard(levelsMutex);
        return published;
    }

    LogCapture log;
    std::shared_ptr<FakeAudioSystem> system = std::make_shared<FakeAudioSystem>();
    std::mutex levelsMutex;
    std::vector<std::vector<float>> published;
};

TEST_F(AudioCaptureTest, ConvertsAStereo48kHzInputTo16kHzMonoAndMetersEachChunk) {
    auto capture = makeCapture();
    capture.start();
    EXPECT_TRUE(capture.isRunning());
    // The capture is expected to ask for a 1024-frame tap buffer, the same size deliverSine sends.
    EXPECT_EQ(system->capture->tapBufferFrames, 1024u);
    EXPECT_NE(log.standardErrorText().find("audio auth=authorized input=48000.0Hz/2ch\n"), std::string::npos);

    deliverSine(48000);
    const auto samples = capture.stop();
    EXPECT_FALSE(capture.isRunning());
    EXPECT_FALSE(system->capture->isRunning);
    EXPECT_FALSE(system->capture->tap);
    // One second of input; the converter keeps back no more than its filter delay, as it is
    // never told that the stream has ended.
    EXPECT_LE(samples.size(), 16000u);
    EXPECT_GE(samples.size(), 15000u);
    // Both channels carry the same sine of amplitude 0.5, so the mono mix has its rms.
    double sumOfSquares = 0;
    // Only the second half is measured, which leaves out the converter's start-up.
    for (size_t i = samples.size() / 2; i < samples.size(); ++i) sumOfSquares += samples[i] * samples[i];
    EXPECT_NEAR(std::sqrt(sumOfSquares / static_cast<double>(samples.size() - samples.size() / 2)),
                0.5 / std::sqrt(2.0), 0.01);

    const auto levels = levelsPublished();
    ASSERT_GE(levels.size(), 40u);  // one per converted chunk, then the rest levels
    // The last vector published is all zeros, so the meter falls back to silence once capture
    // stops.
    EXPECT_EQ(levels.back(), std::vector<float>(11, 0.0f));
    const auto& middle = levels[levels.size() / 2];
    ASSERT_EQ(middle.size(), 11u);
    // rms 0.354 is about −9.0 dBFS, so each segment should read about (−9.0 + 50)/44 ≈ 0.93.
    for (float level : middle) EXPECT_NEAR(level, expectedCaptureLevel(0.5f / std::sqrt(2.0f)), 0.02);
}

TEST_F(AudioCaptureTest, StartWhileRunningChangesNothingAndARestartBeginsAfresh) {
    auto capture = makeCapture();
    capture.start();
    deliverSine(24000);
    capture.start();
    // A start while running is ignored, so only one tap is installed.
    EXPECT_EQ(system->capture->tapsInstalled, 1);
    const auto first = capture.stop();
    // 24000 frames at 48 kHz is 0.5 s, or about 8000 samples at 16 kHz.
    ASSERT_GT(first.size(), 7000u);

    capture.start();
    deliverSine(4800);
    const auto second = capture.stop();
    // 4800 frames is 0.1 s, or at most 1600 samples. Any samples left over from the first capture
    // would push the count past 1700.
    EXPECT_GT(second.size(), 1000u);
    EXPECT_LT(second.size(), 1700u);  // this capture's samples alone
    EXPECT_EQ(system->capture->tapsInstalled, 2);
}

TEST_F(AudioCaptureTest, StopWithoutACaptureReturnsNothingAndPublishesNothing) {
    auto capture = makeCapture();
    EXPECT_TRUE(capture.stop().empty());
    EXPECT_TRUE(levelsPublished().empty());

    capture.start();
    deliverSine(9600);
    EXPECT_FALSE(capture.stop().empty());
    // A second stop belongs to no capture: the samples were handed over already.
    EXPECT_TRUE(capture.stop().empty());
}

TEST_F(AudioCaptureTest, ARefusedStartHandsBackNoEarlierSamples) {
    auto capture = makeCapture();
    capture.start();
    deliverSine(24000);
    ASSERT_FALSE(capture.stop().empty());

    // Only authorization changes; the fake's capture node keeps its earlier state.
    system->status = AuthorizationStatus::denied;
    const auto error = tessaro::testing::errorThrownBy<AudioCaptureError>([&] { capture.start(); });
    EXPECT_EQ(error.status(), AuthorizationStatus::denied);
    EXPECT_STREQ(error.what(), "microphone access unavailable: denied");
    EXPECT_FALSE(capture.isRunning());
    // Still one tap: the refusal comes before any tap is installed for this start.
    EXPECT_EQ(system->capture->tapsInstalled, 1);
    // The release that follows the refused press must not see the previous dictation.
    EXPECT_TRUE(capture.stop().empty());
}

TEST_F(AudioCaptureTest, AFailedEngineStartLeavesNoTapSoTheNextStartWorks) {
    auto capture = makeCapture();
    // The fake's next engine start fails once. The following start must then find no leftover tap.
    system->capture->failStartsLeft = 1;
    const auto error =
        tessaro::testing::errorThrownBy<platform::foundation::PlatformException>([&] { capture.start(); });
    EXPECT_STREQ(error.what(), "the input device could not start");
    EXPECT_FALSE(capture.isRunning());
    EXPECT_FALSE(system->capture->tap);

    capture.start();
    EXPECT_TRUE(capture.isRunning());
    deliverSine(9600);
    // 9600 frames is 0.2 s, about 3200 samples, less whatever the converter's filter holds back.
    EXPECT_GT(capture.stop().size(), 2500u);
}

}  // namespace
}  // namespace morvane
