/*
 * Tests AudioConverter, which turns PCM buffers, plain sample arrays, media sample buffers and
 * audio files into mono float samples at a target rate; the default converter keeps 16 kHz mono
 * input unchanged. The helpers build standard formats, six distinct noise channels and their
 * per-frame mean, which is what multi-channel input is expected to reduce to. The cases check
 * exact pass-through at the target rate, output lengths of frames × 16000 / rate, averaging the
 * channels before a single resampling, the linear path for many-channel float buffers, and the
 * kind and message of each error for bad rates, unreadable files, implausible header rates and
 * claimed lengths the file does not hold.
 */
#include "speech/Shared/AudioConverter.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/PlatformError.h"
#include "tests/support/ExpectErrorCase.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/audio/AudioFixtures.h"

namespace tessaro {
namespace {

using platform::audio::AudioFormat;
using platform::audio::CommonFormat;
using platform::audio::MediaSampleBuffer;
using platform::audio::StreamDescription;
using namespace tessaro::testing;

// Dereferences the optional without a check, so it is only used with rate and channel pairs the
// tests expect to be valid.
AudioFormat standard(double rate, uint32_t channels) { return *AudioFormat::standard(rate, channels); }

// Six distinct channels: channel c is a noise of its own seed.
std::vector<std::vector<float>> sixChannels(size_t frames) {
    std::vector<std::vector<float>> channels;
    // Seeds 10 to 15 make every channel different, so a mean that matches would not come from
    // copying a single channel.
    for (uint32_t c = 0; c < 6; ++c) channels.push_back(noiseSignal(frames, 10 + c));
    return channels;
}

// The tests compare the converter's output with this exactly, so the mean sums the channels in
// order and then scales once by 1 / channel count; all channels must have the length of the first.
std::vector<float> meanOf(const std::vector<std::vector<float>>& channels) {
    std::vector<float> mean(channels[0].size(), 0.0f);
    for (const auto& channel : channels) {
        for (size_t i = 0; i < mean.size(); ++i) mean[i] += channel[i];
    }
    for (auto& value : mean) value *= 1.0f / static_cast<float>(channels.size());
    return mean;
}

TEST(AudioConverterTest, TargetFormatPassesThroughSampleForSample) {
    const AudioConverter converter;
    const auto samples = noiseSignal(1000, 7);
    // At the target rate and in mono, the output equals the input sample for sample.
    EXPECT_EQ(converter.resampleBuffer(makePCMBuffer(standard(16000, 1), {samples})), samples);
    // Empty buffers give empty output, in mono and in stereo and at any rate.
    EXPECT_TRUE(converter.resampleBuffer(makePCMBuffer(standard(16000, 1), {{}})).empty());
    EXPECT_TRUE(converter.resampleBuffer(makePCMBuffer(standard(44100, 2), {{}, {}})).empty());
    EXPECT_EQ(converter.resample(samples, 16000), samples);
    EXPECT_TRUE(converter.resample({}, 44100).empty());

    TemporaryHome home;
    const auto path = home.root() / "mono.wav";
    // A float32 file stores the samples exactly, so reading it back must give the same values.
    writeWavFile(path, samples, 16000, 1, WavEncoding::float32);
    EXPECT_EQ(converter.resampleAudioFile(path), samples);
}

TEST(AudioConverterTest, LongFilesComeBackSampleForSample) {
    // 20 s of 16-bit audio at the target rate: a result of more than a megabyte, made resident
    // before it is filled, read from the file in many blocks. Mono comes back as stored; stereo is
    // the mean of the stored channels.
    TemporaryHome home;
    // Twenty whole seconds plus an odd tail of 77 frames.
    const size_t frames = 20 * 16000 + 77;
    const auto left = noiseSignal(frames, 21);
    const auto right = sineWave(440, 16000, frames);
    std::vector<float> storedLeft(frames);
    std::vector<float> storedRight(frames);
    for (size_t i = 0; i < frames; ++i) {
        // The file is stored as 16-bit, so the expected values are the samples after that
        // rounding, not the original floats.
        storedLeft[i] = pcm16RoundTrip(left[i]);
        storedRight[i] = pcm16RoundTrip(right[i]);
    }
    const auto mono = home.root() / "long-mono.wav";
    writeWavFile(mono, left, 16000, 1, WavEncoding::pcm16);
    const auto stereo = home.root() / "long-stereo.wav";
    writeWavFile(stereo, interleave({left, right}), 16000, 2, WavEncoding::pcm16);

    const AudioConverter converter;
    EXPECT_EQ(converter.resampleAudioFile(mono), storedLeft);
    EXPECT_EQ(converter.resampleAudioFile(stereo), meanOf({storedLeft, storedRight}));
}

TEST(AudioConverterTest, FilesConvertToTheExpectedSampleCounts) {
    TemporaryHome home;
    struct Case {
        const char* name;
        uint32_t rate;
        uint16_t channels;
        WavEncoding encoding;
        size_t frames;
        size_t expected;  // frames * 16000 / rate, rounded
    };
    // Expected counts are frames × 16000 / rate: 66150 frames at 44100 Hz give 24000, and 52800
    // frames at 48000 Hz give 17600.
    const Case cases[] = {
        {"stereo.wav", 44100, 2, WavEncoding::pcm16, 44100 + 22050, 24000},
        {"six.wav", 48000, 6, WavEncoding::float32, 48000 + 4800, 17600},
        {"mono16k.wav", 16000, 1, WavEncoding::pcm16, 12345, 12345},
        {"empty.wav", 22050, 2, WavEncoding::pcm16, 0, 0},
    };
    const AudioConverter converter;
    for (const auto& c : cases) {
        std::vector<std::vector<float>> channels;
        // Each channel gets a different frequency (220, 440, 660 Hz …), so the channels are not
        // identical.
        for (uint16_t ch = 0; ch < c.channels; ++ch) channels.push_back(sineWave(220.0 * (ch + 1), c.rate, c.frames));
        const auto path = home.root() / c.name;
        writeWavFile(path, interleave(channels), c.rate, c.channels, c.encoding);
        const auto result = converter.resampleAudioFile(path);
        EXPECT_EQ(result.size(), c.expected) << c.name;
    }
}

TEST(AudioConverterTest, StereoFileIsTheMeanOfItsChannelsResampledOnce) {
    // Both channels carry the same 440 Hz sine in opposite halves of the amplitude, so the mean is
    // a 440 Hz sine of amplitude 0.3 whatever the block boundaries.
    TemporaryHome home;
    const auto path = home.root() / "stereo.wav";
    const size_t frames = 44100 * 2;
    writeWavFile(path, interleave({sineWave(440, 44100, frames, 0.2f), sineWave(440, 44100, frames, 0.4f)}), 44100, 2,
                 WavEncoding::float32);
    const auto result = AudioConverter().resampleAudioFile(path);
    // 88200 frames at 44100 Hz are 2 s, which is 32000 samples at 16 kHz.
    ASSERT_EQ(result.size(), 32000u);
    const auto expected = sineWave(440, 16000, 32000, 0.3f);
    // Only samples at least 200 away from either end are compared, within 2e-3 of the ideal 0.3
    // sine.
    for (size_t i = 200; i < 31800; ++i) ASSERT_NEAR(result[i], expected[i], 2e-3f) << i;

    // The same mean as a sample array streams through the same converter, block by block.
    const auto left = sineWave(440, 44100, frames, 0.2f);
    const auto right = sineWave(440, 44100, frames, 0.4f);
    std::vector<float> mean(frames);
    for (size_t i = 0; i < frames; ++i) mean[i] = (left[i] + right[i]) * 0.5f;
    // Exact equality shows that the file path and the array path give the same result from the
    // same mean.
    EXPECT_EQ(AudioConverter().resample(mean, 44100), result);
}

TEST(AudioConverterTest, ManyChannelBuffersTakeTheLinearPath) {
    const size_t frames = 300;
    const auto channels = sixChannels(frames);
    const auto mean = meanOf(channels);
    LogCapture capture;
    const AudioConverter converter(std::nullopt, true);

    // Interleaved and planar float buffers give the same mean, taken at every third position.
    for (const bool interleaved : {false, true}) {
        const auto format = *AudioFormat::make(CommonFormat::float32, 48000, 6, interleaved);
        const auto result = converter.resampleBuffer(makePCMBuffer(format, channels));
        // From 48 kHz to 16 kHz the ratio is 3:1, so 300 frames give 100 samples.
        ASSERT_EQ(result.size(), frames / 3);
        // Each output equals mean[3i] exactly: at this ratio every output lands on an input frame,
        // so nothing is interpolated.
        for (size_t i = 0; i < result.size(); ++i) EXPECT_EQ(result[i], mean[3 * i]) << i;
    }
    EXPECT_FALSE(capture
                     .entriesContaining("Manual resampling: 6 channels \xE2\x86\x92 mono, 48000.0Hz \xE2\x86\x92 "
                                        "16000.0Hz")
                     .empty());

    // At equal rates the mean comes back at full length; a rate of 2:1 interpolates halfway and
    // copies the last sample.
    EXPECT_EQ(AudioConverter(48000.0).resampleBuffer(makePCMBuffer(standard(48000, 6), channels)), mean);
    // From 16 kHz to 32 kHz, 300 frames give 600 samples. The odd outputs lie halfway between
    // neighbours, and the last two both repeat the last mean sample because there is no next one.
    const auto halves = AudioConverter(32000.0).resampleBuffer(makePCMBuffer(standard(16000, 6), channels));
    ASSERT_EQ(halves.size(), 2 * frames);
    EXPECT_EQ(halves[1], mean[0] * 0.5f + mean[1] * 0.5f);
    EXPECT_EQ(halves[2 * frames - 2], mean[frames - 1]);
    EXPECT_EQ(halves[2 * frames - 1], mean[frames - 1]);

    // Integer samples have no float channel data for the linear path.
    const auto int16Format = *AudioFormat::make(CommonFormat::int16, 48000, 6, true);
    try {
        converter.resampleBuffer(makePCMBuffer(int16Format, channels));
        ADD_FAILURE() << "converted integer samples on the linear path";
    } catch (const AudioConverterError& error) {
        // An int16 buffer on this path fails with failedToCreateBuffer.
        EXPECT_EQ(error.kind(), AudioConverterError::Case::failedToCreateBuffer);
    }
}

TEST(AudioConverterTest, StereoBufferConvertsThroughAllPasses) {
    // 4800 frames at 48 kHz: a first pass of 1600 frames and drain passes until the end.
    const auto left = sineWave(440, 48000, 4800, 0.5f);
    const auto right = sineWave(440, 48000, 4800, 0.1f);
    LogCapture capture;
    const auto result =
        AudioConverter(std::nullopt, true)
            .resampleBuffer(makePCMBuffer(*AudioFormat::make(CommonFormat::int16, 48000, 2, true), {left, right}));
    // 4800 frames at a ratio of 1/3 give 1600 samples.
    ASSERT_EQ(result.size(), 1600u);
    // The mean of amplitudes 0.5 and 0.1 is a sine of amplitude 0.3.
    const auto expected = sineWave(440, 16000, 1600, 0.3f);
    for (size_t i = 100; i < 1500; ++i) ASSERT_NEAR(result[i], expected[i], 2e-3f) << i;
    EXPECT_FALSE(capture
                     .entriesContaining("Audio conversion: 4800 samples \xE2\x86\x92 1600 samples, ratio: "
                                        "0.3333333333333333")
                     .empty());
}

TEST(AudioConverterTest, MediaSampleBuffers) {
    const AudioConverter converter;
    // Interleaved 16-bit stereo at 16 kHz: the mean of the channels.
    const std::vector<int16_t> frames = {16384, 0, -8192, -8192, 32767, 32767};
    std::vector<uint8_t> bytes(frames.size() * 2);
    std::memcpy(bytes.data(), frames.data(), bytes.size());
    const MediaSampleBuffer stereo(MediaSampleBuffer::FormatDescription{StreamDescription{16000, 2, 16, false, false}},
                                   3, bytes);
    EXPECT_EQ(converter.resampleSampleBuffer(stereo), (std::vector<float>{0.25f, -0.25f, 32767.0f / 32768.0f}));
    const auto pcm = converter.extractAVAudioPCMBuffer(stereo);
    EXPECT_EQ(pcm.frameLength(), 3u);
    EXPECT_EQ(pcm.format().channelCount(), 2u);

    struct Case {
        MediaSampleBuffer sampleBuffer;
        std::string description;
    };
    // Refused inputs: no format description, an empty one, a claimed 24 bits per sample, and 4
    // frames claimed against 3 frames of bytes, which fails with the copy status
    // copyStatusInvalidRange.
    const Case cases[] = {
        {MediaSampleBuffer(std::nullopt, 3, bytes), "Sample buffer is missing a valid audio format description."},
        {MediaSampleBuffer(MediaSampleBuffer::FormatDescription{}, 3, bytes),
         "Sample buffer is missing a valid audio format description."},
        {MediaSampleBuffer(MediaSampleBuffer::FormatDescription{StreamDescription{16000, 2, 24, false, false}}, 3,
                           bytes),
         "Failed to create a source audio format description for CMSampleBuffer."},
        {MediaSampleBuffer(MediaSampleBuffer::FormatDescription{StreamDescription{16000, 2, 16, false, false}}, 4,
                           bytes),
         "Failed to copy samples from CMSampleBuffer (status: " +
             std::to_string(MediaSampleBuffer::copyStatusInvalidRange) + ")"},
    };
    for (const auto& c : cases) {
        try {
            converter.resampleSampleBuffer(c.sampleBuffer);
            ADD_FAILURE() << "converted: " << c.description;
        } catch (const AudioConverterError& error) {
            EXPECT_EQ(std::string(error.what()), c.description);
        }
    }
}

TEST(AudioConverterTest, RefusesBadRatesAndBadFiles) {
    // Zero, negative, NaN and infinite rates are all refused.
    const double badRates[] = {0.0, -16000.0, std::nan(""), INFINITY};
    for (const double rate : badRates) {
        EXPECT_THROW(AudioConverter{rate}, AudioConverterError) << rate;
        try {
            AudioConverter().resample({0.1f, 0.2f}, rate);
            ADD_FAILURE() << rate;
        } catch (const AudioConverterError& error) {
            // As a source rate, each bad value fails with failedToCreateSourceFormat.
            EXPECT_EQ(error.kind(), AudioConverterError::Case::failedToCreateSourceFormat) << rate;
        }
    }
    // A non-interleaved int16 mono format is refused as a target.
    EXPECT_THROW(AudioConverter(AudioFormat::make(CommonFormat::int16, 16000, 1, false)), AudioConverterError);

    // Errors of opening a file are the platform's own.
    TemporaryHome home;
    const auto text = home.root() / "text.wav";
    writeBytes(text, {'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o'});
    // A file that is not audio and a file that does not exist both raise the platform's exception,
    // not AudioConverterError.
    EXPECT_THROW(AudioConverter().resampleAudioFile(text), platform::foundation::PlatformException);
    EXPECT_THROW(AudioConverter().resampleAudioFile(home.root() / "missing.wav"),
                 platform::foundation::PlatformException);
}

TEST(AudioConverterTest, FileRatesNoAudioHasAreRefusedBeforeAnythingIsSized) {
    // Tiny files whose headers claim rates that would size blocks, filters or outputs far beyond
    // the audio in them; the plausible extremes still convert.
    TemporaryHome home;
    struct Case {
        uint32_t rate;
        size_t frames;
        bool isRefused;
        size_t expected;  // frames * 16000 / rate
    };
    // The rates 1, 999, 768001 and above are refused. 768000 Hz still converts (768 × 16000 /
    // 768000 = 16 samples), and so does 1000 Hz (100 × 16 = 1600 samples).
    const Case cases[] = {
        {2147483647, 50, true, 0}, {1000000000, 50, true, 0}, {768001, 50, true, 0},
        {999, 50, true, 0},         {1, 50, true, 0},          {768000, 768, false, 16},
        {1000, 100, false, 1600},
    };
    const AudioConverter converter;
    for (const auto& c : cases) {
        const auto path = home.root() / ("rate-" + std::to_string(c.rate) + ".wav");
        writeWavFile(path, interleave({noiseSignal(c.frames, 1), noiseSignal(c.frames, 2)}), c.rate, 2,
                     WavEncoding::pcm16);
        if (!c.isRefused) {
            EXPECT_EQ(converter.resampleAudioFile(path).size(), c.expected) << c.rate;
            continue;
        }
        try {
            converter.resampleAudioFile(path);
            ADD_FAILURE() << "converted a file at " << c.rate << " Hz";
        } catch (const AudioConverterError& error) {
            // A refusal is a conversionFailed error whose message gives the rate with ".0", for
            // example "Unsupported sample rate 999.0 Hz".
            EXPECT_EQ(error.kind(), AudioConverterError::Case::conversionFailed);
            EXPECT_NE(std::string(error.what()).find("Unsupported sample rate " + std::to_string(c.rate) + ".0 Hz"),
                      std::string::npos)
                << error.what();
        }
    }
}

TEST(AudioConverterTest, ClaimedLengthsSizeNothingTheFileDoesNotHold) {
    // Header-only FLAC streams: 2^31 claimed frames with no audio give no samples; a claim beyond
    // 32-bit frame counts is refused as before.
    TemporaryHome home;
    const auto claims = home.root() / "claims.flac";
    // The header claims 2^31 frames but holds no audio, so the result is empty and nothing is
    // sized to the claim.
    writeBytes(claims, makeFlacHeaderBytes(44100, 2, uint64_t{1} << 31));
    EXPECT_TRUE(AudioConverter().resampleAudioFile(claims).empty());
    const auto beyond = home.root() / "beyond.flac";
    // A claim of 2^33 frames is beyond 32-bit frame counts and fails with failedToCreateBuffer.
    writeBytes(beyond, makeFlacHeaderBytes(44100, 2, uint64_t{1} << 33));
    expectErrorCase<AudioConverterError>(AudioConverterError::Case::failedToCreateBuffer,
                                         [&] { AudioConverter().resampleAudioFile(beyond); });
}

TEST(AudioConverterErrorTest, Descriptions) {
    // A null exception pointer is described as "Unknown error"; otherwise the message of the
    // exception is appended.
    EXPECT_STREQ(AudioConverterError::conversionFailed(nullptr).what(), "Audio conversion failed: Unknown error");
    EXPECT_STREQ(AudioConverterError::conversionFailed(std::make_exception_ptr(std::runtime_error("boom"))).what(),
                 "Audio conversion failed: boom");
    EXPECT_STREQ(AudioConverterError::sampleBufferCopyFailed(-12731).what(),
                 "Failed to copy samples from CMSampleBuffer (status: -12731)");
    EXPECT_STREQ(AudioConverterError::failedToCreateConverter().what(), "Failed to create audio converter");
    EXPECT_STREQ(AudioConverterError::failedToCreateBuffer().what(), "Failed to create conversion buffer");
}

}  // namespace
}  // namespace tessaro
