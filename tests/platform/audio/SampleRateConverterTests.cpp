/*
 * Tests SampleRateConverter through its pull interface. runToEnd drives convert with an input
 * block that hands out one piece per call, then reports no data until the next call, and collects
 * all output. The tests cover exact channel mixing at equal rates, a 48 kHz to 16 kHz resample
 * that keeps the sine in place, and streamed pieces that match one whole buffer. They also cover
 * refusal of formats the converter cannot convert.
 */
#include "platform/audio/SampleRateConverter.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/audio/AudioFixtures.h"

namespace platform::audio {
namespace {

using tessaro::testing::makePCMBuffer;
using tessaro::testing::sineWave;
using Status = AudioFormatConverter::OutputStatus;
using InputStatus = AudioFormatConverter::InputStatus;

AudioFormat mono(double rate) { return *AudioFormat::standard(rate, 1); }

// Feeds the pieces one per request, answering "no data now" after each until `convert` is called
// again, then the end of the stream; collects every output frame.
std::vector<float> runToEnd(SampleRateConverter& converter, const std::vector<PCMBuffer>& pieces,
                            std::vector<Status>* statuses = nullptr) {
    size_t next = 0;
    bool isWaiting = false;
    // Returns the next piece once per convert call. isWaiting then makes later requests in the
    // same call answer noDataNow, and once all pieces are out every request answers endOfStream.
    const AudioFormatConverter::InputBlock input = [&](uint32_t, InputStatus& status) -> const PCMBuffer* {
        if (next == pieces.size()) {
            status = InputStatus::endOfStream;
            return nullptr;
        }
        if (isWaiting) {
            status = InputStatus::noDataNow;
            return nullptr;
        }
        isWaiting = true;
        status = InputStatus::haveData;
        return &pieces[next++];
    };
    std::vector<float> result;
    // A 1000-frame output buffer; each pass appends however many frames it was filled with.
    auto output = *PCMBuffer::make(converter.outputFormat(), 1000);
    // 10000 passes bound the loop, so a converter that never ends fails the test instead of
    // hanging.
    for (int pass = 0; pass < 10000; ++pass) {
        // Cleared before each convert so the input block can hand out one more piece in this pass.
        isWaiting = false;
        std::exception_ptr error;
        const Status status = converter.convert(output, error, input);
        if (statuses) statuses->push_back(status);
        EXPECT_NE(status, Status::error);
        const float* samples = output.floatChannelData(0);
        result.insert(result.end(), samples, samples + output.frameLength());
        // An error also returns here, after EXPECT_NE has already recorded it.
        if (status == Status::endOfStream || status == Status::error) return result;
    }
    ADD_FAILURE() << "converter never reached the end of the stream";
    return result;
}

TEST(SampleRateConverterTest, EqualRatesMixChannelsExactlyWhateverTheSampleType) {
    const std::vector<float> left = {0.5f, -0.25f, 1.0f, 0.0f};
    const std::vector<float> right = {0.25f, 0.25f, -1.0f, 0.125f};
    // Six cases: three sample types, each interleaved and not.
    for (const auto common : {CommonFormat::int16, CommonFormat::float32, CommonFormat::float64}) {
        for (const bool interleaved : {true, false}) {
            const auto format = *AudioFormat::make(common, 16000, 2, interleaved);
            auto converter = SampleRateConverter::make(format, mono(16000));
            ASSERT_TRUE(converter);
            const auto result = runToEnd(*converter, {makePCMBuffer(format, {left, right})});
            ASSERT_EQ(result.size(), left.size());
            for (size_t i = 0; i < left.size(); ++i) {
                // int16 input is quantized on the way in, so the expected mix averages the
                // round-tripped values. Float input mixes to the exact mean, e.g. (0.5 + 0.25) ×
                // 0.5 = 0.375.
                const float expected =
                    common == CommonFormat::int16
                        ? (tessaro::testing::pcm16RoundTrip(left[i]) + tessaro::testing::pcm16RoundTrip(right[i])) *
                              0.5f
                        : (left[i] + right[i]) * 0.5f;
                EXPECT_EQ(result[i], expected) << i;
            }
        }
    }
}

TEST(SampleRateConverterTest, ResamplesWithoutDelayOrLoss) {
    // 4800 frames of 440 Hz at 48 kHz become 1600 frames of the same sine at 16 kHz.
    auto converter = SampleRateConverter::make(mono(48000), mono(16000), SampleRateConverter::Quality::veryHigh);
    ASSERT_TRUE(converter);
    const auto result = runToEnd(*converter, {makePCMBuffer(mono(48000), {sineWave(440, 48000, 4800)})});
    // 4800 × 16000 / 48000 = 1600, so the output length matches the rate ratio exactly, with no
    // frames lost to filter delay.
    ASSERT_EQ(result.size(), 1600u);
    const auto expected = sineWave(440, 16000, 1600);
    // Away from the edges, where the filter sees the signal's ends, the sine is intact.
    for (size_t i = 100; i < 1500; ++i) EXPECT_NEAR(result[i], expected[i], 2e-3f) << i;
}

TEST(SampleRateConverterTest, StreamingInPiecesEqualsOneShot) {
    const auto signal = sineWave(300, 44100, 10000);
    std::vector<PCMBuffer> pieces;
    // Four pieces of 2500 frames, since 10000 divides evenly.
    for (size_t start = 0; start < signal.size(); start += 2500) {
        pieces.push_back(makePCMBuffer(mono(44100), {{signal.begin() + static_cast<ptrdiff_t>(start),
                                                      signal.begin() + static_cast<ptrdiff_t>(start + 2500)}}));
    }
    auto streaming = SampleRateConverter::make(mono(44100), mono(16000));
    std::vector<Status> statuses;
    const auto streamed = runToEnd(*streaming, pieces, &statuses);
    auto oneShot = SampleRateConverter::make(mono(44100), mono(16000));
    const auto whole = runToEnd(*oneShot, {makePCMBuffer(mono(44100), {signal})});

    // At least one pass must run out of input between pieces, which shows the streaming path was
    // exercised.
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), Status::inputRanDry), statuses.end());
    ASSERT_EQ(streamed.size(), whole.size());
    // 10000 × 16000 / 44100 ≈ 3628.1, so the whole signal gives 3628 frames.
    EXPECT_EQ(std::lround(10000 * 16000.0 / 44100.0), static_cast<long>(whole.size()));
    for (size_t i = 0; i < whole.size(); ++i) EXPECT_NEAR(streamed[i], whole[i], 1e-6f) << i;

    // After the end every pass reports the end again with nothing.
    auto output = *PCMBuffer::make(mono(16000), 16);
    std::exception_ptr error;
    // A null input block is accepted once the stream has ended.
    EXPECT_EQ(oneShot->convert(output, error, nullptr), Status::endOfStream);
    EXPECT_EQ(output.frameLength(), 0u);
}

TEST(SampleRateConverterTest, RefusesWhatItCannotConvert) {
    const auto int16Mono = *AudioFormat::make(CommonFormat::int16, 16000, 1, false);
    EXPECT_FALSE(SampleRateConverter::make(mono(48000), int16Mono));  // integer output
    // Two channels to three is refused as well.
    EXPECT_FALSE(SampleRateConverter::make(*AudioFormat::standard(16000, 2), *AudioFormat::standard(16000, 3)));

    // A buffer of another format is an error with an error object, not a silent pass.
    auto converter = SampleRateConverter::make(mono(48000), mono(16000));
    const auto wrong = makePCMBuffer(mono(44100), {{0.1f, 0.2f}});
    auto output = *PCMBuffer::make(mono(16000), 16);
    std::exception_ptr error;
    // The block returns a 44.1 kHz buffer to a converter made for 48 kHz input.
    const auto status = converter->convert(output, error, [&](uint32_t, InputStatus& inputStatus) {
        inputStatus = InputStatus::haveData;
        return &wrong;
    });
    EXPECT_EQ(status, Status::error);
    EXPECT_TRUE(error);
}

}  // namespace
}  // namespace platform::audio
