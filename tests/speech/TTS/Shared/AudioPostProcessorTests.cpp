/*
 * Exercises the audio post-processing filters on synthetic sine tones at a fixed 24 kHz rate:
 * rumble removal, high-frequency smoothing, the de-essing shelf, and the combined pass that chains
 * them. Tones come from sine and are judged by settledPeak, which skips the first half so a
 * filter's start-up transient does not count. Edge cases wrap each filter in a std::function so
 * that one loop checks both whether the samples changed and that their count did not.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "speech/TTS/Shared/AudioPostProcessor.h"

namespace tessaro {
namespace {

// The sample rate shared by every call and by sine. 11000 Hz tones sit just under its 12000 Hz
// Nyquist limit.
constexpr float rate = 24000;

// Returns count samples of a unit-amplitude sine at hz, starting at phase zero, so sample 0 is
// always 0.
std::vector<float> sine(double hz, size_t count) {
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(std::sin(2 * std::numbers::pi * hz * i / rate));
    return samples;
}

// Peak over the second half, after the filter has settled.
float settledPeak(const std::vector<float>& samples) {
    // Starting at zero makes an empty input report a peak of 0. With an odd count, size / 2 rounds
    // down and the middle sample is included.
    float peak = 0;
    for (size_t i = samples.size() / 2; i < samples.size(); ++i) peak = std::max(peak, std::fabs(samples[i]));
    return peak;
}

// One row of the edge-case table. filter changes its vector in place, and changes states whether
// the output must differ from the input.
struct EdgeCase {
    std::string name;
    std::vector<float> input;
    std::function<void(std::vector<float>&)> filter;
    bool changes;
};

// One sample leaves every filter unchanged, and an empty buffer leaves the combined pass
// unchanged. Two samples are altered by the high-pass and low-pass filters but not by the -3 dB
// shelf.
TEST(AudioPostProcessor, ShortInputsAndNeutralSettings) {
    const auto rumble = [](std::vector<float>& s) { AudioPostProcessor::removeRumble(s, rate, 80); };
    const auto smooth = [](std::vector<float>& s) { AudioPostProcessor::smoothHighFrequencies(s, rate, 10000); };
    const auto shelf = [](std::vector<float>& s) { AudioPostProcessor::deEss(s, rate, 6000, -3); };
    const auto all = [](std::vector<float>& s) { AudioPostProcessor::applyTtsPostProcessing(s, rate, -3, true); };
    const std::vector<EdgeCase> cases = {
        {"one sample, high-pass", {0.7f}, rumble, false},
        {"one sample, low-pass", {0.7f}, smooth, false},
        {"one sample, shelf", {0.7f}, shelf, false},
        {"one sample, all", {0.7f}, all, false},
        {"two samples, high-pass", {0.7f, -0.3f}, rumble, true},
        {"two samples, low-pass", {0.7f, -0.3f}, smooth, true},
        {"two samples, shelf", {0.7f, -0.3f}, shelf, false},
        {"empty, all", {}, all, false},
    };
    for (const EdgeCase& edge : cases) {
        // The filter works on a copy, so edge.input stays as the reference for both checks.
        std::vector<float> samples = edge.input;
        edge.filter(samples);
        EXPECT_EQ(samples != edge.input, edge.changes) << edge.name;
        EXPECT_EQ(samples.size(), edge.input.size()) << edge.name;
    }
}

// For constant 0.5, the high-pass keeps the first sample and outputs exact zeros after it. The
// low-pass keeps every sample at 0.5 within float tolerance.
TEST(AudioPostProcessor, ConstantInput) {
    std::vector<float> highPassed(50, 0.5f);
    AudioPostProcessor::removeRumble(highPassed, rate, 80);
    EXPECT_EQ(highPassed[0], 0.5f);
    for (size_t i = 1; i < highPassed.size(); ++i) EXPECT_EQ(highPassed[i], 0.0f) << i;

    std::vector<float> lowPassed(50, 0.5f);
    AudioPostProcessor::smoothHighFrequencies(lowPassed, rate, 10000);
    for (float sample : lowPassed) EXPECT_FLOAT_EQ(sample, 0.5f);
}

// A 0 dB shelf must leave a 7 kHz tone, above the 6000 Hz corner, within 1e-5 of its input at
// every sample, start-up included.
TEST(AudioPostProcessor, ShelfOfZeroDecibelsIsNeutral) {
    const std::vector<float> input = sine(7000, 400);
    std::vector<float> samples = input;
    AudioPostProcessor::deEss(samples, rate, 6000, 0);
    for (size_t i = 0; i < input.size(); ++i) EXPECT_NEAR(samples[i], input[i], 1e-5f) << i;
}

// At -6 dB the 11 kHz tone should settle near 10^(-6/20), about 0.50, while a 300 Hz tone keeps a
// unit peak. A +6 dB shelf raises the high tone past 1.9, close to the 1.995 that +6 dB gives.
TEST(AudioPostProcessor, ShelfLowersOnlyTheHighBand) {
    std::vector<float> high = sine(11000, 4800);
    std::vector<float> low = sine(300, 4800);
    AudioPostProcessor::deEss(high, rate, 6000, -6);
    AudioPostProcessor::deEss(low, rate, 6000, -6);
    EXPECT_NEAR(settledPeak(high), std::pow(10.0f, -6.0f / 20), 0.03f);
    EXPECT_NEAR(settledPeak(low), 1.0f, 0.02f);

    std::vector<float> raised = sine(11000, 4800);
    AudioPostProcessor::deEss(raised, rate, 6000, 6);
    EXPECT_GT(settledPeak(raised), 1.9f);
}

// At an 80 Hz corner, 2 s of a 10 Hz tone must settle below a 0.15 peak while 1 kHz keeps more
// than 0.98. The longer rumble buffer gives its settled half ten full periods.
TEST(AudioPostProcessor, HighPassRemovesRumbleAndKeepsSpeechBand) {
    std::vector<float> rumble = sine(10, 48000);
    std::vector<float> voice = sine(1000, 4800);
    AudioPostProcessor::removeRumble(rumble, rate, 80);
    AudioPostProcessor::removeRumble(voice, rate, 80);
    EXPECT_LT(settledPeak(rumble), 0.15f);
    EXPECT_GT(settledPeak(voice), 0.98f);
}

// The expected output is built by running the stages by hand in order: rumble removal at 80 Hz,
// then the shelf at 6000 Hz and -3 dB, then smoothing at 10000 Hz.
TEST(AudioPostProcessor, TtsPostProcessingOrder) {
    const std::vector<float> input = sine(7000, 600);
    std::vector<float> expected = input;
    AudioPostProcessor::removeRumble(expected, rate, 80);

    // With the flag off, the amount has no effect, not even when it is NaN, and only rumble
    // removal runs.
    for (float amount : {0.0f, 2.0f, std::numeric_limits<float>::quiet_NaN()}) {
        std::vector<float> samples = input;
        AudioPostProcessor::applyTtsPostProcessing(samples, rate, amount, false);
        EXPECT_EQ(samples, expected) << amount;
    }

    AudioPostProcessor::deEss(expected, rate, 6000, -3);
    AudioPostProcessor::smoothHighFrequencies(expected, rate, 10000);
    std::vector<float> full = input;
    AudioPostProcessor::applyTtsPostProcessing(full, rate, -3, true);
    // Vector equality demands bit-identical output, so the combined pass must run the same stages
    // with the same settings in this order.
    EXPECT_EQ(full, expected);
}

}  // namespace
}  // namespace tessaro
