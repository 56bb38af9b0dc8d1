/*
 * Tests AudioFile's reading. Frames arrive in the float processing format block by block. Opening
 * a missing, non-audio, truncated or folder input fails with a typed PlatformError code and the
 * path. The size-bounded length refuses header claims the file cannot hold. Every 16-bit container
 * decodes bit for bit the same as libsndfile's own sf_readf_float. Fixtures write WAV and FLAC
 * bytes into a TemporaryHome folder that each test owns.
 */
#include "platform/audio/AudioFile.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "platform/foundation/PlatformError.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/audio/AudioFixtures.h"

namespace platform::audio {
namespace {

using foundation::PlatformError;
using foundation::PlatformException;
using namespace tessaro::testing;

TEST(AudioFileTest, ReadsFramesInTheProcessingFormat) {
    TemporaryHome home;
    const auto path = home.root() / "stereo.wav";
    const std::vector<float> left = {0.5f, -0.5f, 0.25f};
    const std::vector<float> right = {0.0f, 1.0f, -1.0f};
    writeWavFile(path, interleave({left, right}), 22050, 2, WavEncoding::pcm16);

    auto file = AudioFile::openForReading(path);
    EXPECT_EQ(file.processingFormat(), *AudioFormat::standard(22050, 2));
    EXPECT_EQ(file.length(), 3);
    EXPECT_EQ(file.sizeBoundedLength(), 3);
    // A two-frame buffer over three frames: the first read fills 2 frames, the second gets the
    // last 1, and the third gets 0 at the end.
    auto buffer = *PCMBuffer::make(file.processingFormat(), 2);
    file.read(buffer);
    ASSERT_EQ(buffer.frameLength(), 2u);
    // 16-bit storage quantizes the input, so the expectations go through pcm16RoundTrip rather
    // than the raw floats.
    EXPECT_EQ(buffer.floatChannelData(0)[1], pcm16RoundTrip(-0.5f));
    EXPECT_EQ(buffer.floatChannelData(1)[1], pcm16RoundTrip(1.0f));
    file.read(buffer);
    EXPECT_EQ(buffer.frameLength(), 1u);
    EXPECT_EQ(buffer.floatChannelData(1)[0], pcm16RoundTrip(-1.0f));
    file.read(buffer);
    EXPECT_EQ(buffer.frameLength(), 0u);
    // After three reads the position equals the file length of 3 frames.
    EXPECT_EQ(file.framePosition(), 3);
}

TEST(AudioFileTest, FailsCleanlyForMissingBrokenAndEmptyInput) {
    TemporaryHome home;
    const auto text = home.root() / "notes.wav";
    writeBytes(text, {'h', 'e', 'l', 'l', 'o'});
    auto truncated = makeWavBytes({0.1f, 0.2f}, 16000, 1, WavEncoding::pcm16);
    truncated.resize(20);  // cut inside the format chunk
    const auto broken = home.root() / "broken.wav";
    writeBytes(broken, truncated);

    struct Case {
        std::filesystem::path path;
        int64_t code;
    };
    const Case cases[] = {
        {home.root() / "missing.wav", PlatformError::fileReadNoSuchFile},
        {text, PlatformError::fileReadCorruptFile},
        {broken, PlatformError::fileReadCorruptFile},
        {home.root(), PlatformError::fileReadCorruptFile},  // a folder is not audio
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto failure = errorThrownBy<PlatformException>([&] { AudioFile::openForReading(c.path); });
        // Each failure must carry both the expected code and the exact path that was opened.
        EXPECT_EQ(failure.error().code, c.code);
        EXPECT_EQ(failure.error().path, c.path);
    }

    // A valid header with zero frames opens and reports length 0 rather than failing.
    const auto empty = home.root() / "empty.wav";
    writeWavFile(empty, {}, 16000, 1, WavEncoding::float32);
    auto file = AudioFile::openForReading(empty);
    EXPECT_EQ(file.length(), 0);
}

TEST(AudioFileTest, LengthHintNeverExceedsWhatTheFileCanHold) {
    // 42 bytes of FLAC header claiming 2^31 frames, and a WAV header claiming 1000 times the bytes
    // that follow it (which the library cuts to the file itself).
    TemporaryHome home;
    const auto flac = home.root() / "claims.flac";
    writeBytes(flac, makeFlacHeaderBytes(16000, 1, uint64_t{1} << 31));
    auto wavBytes = makeWavBytes(std::vector<float>(100, 0.25f), 16000, 1, WavEncoding::pcm16);
    const uint32_t claimedBytes = 200 * 1000;
    // The loop writes claimedBytes little-endian into bytes 40 to 43. 100 mono 16-bit frames are
    // 200 bytes, so the claim is 1000 times what follows.
    for (int i = 0; i < 4; ++i) wavBytes[40 + i] = static_cast<uint8_t>(claimedBytes >> (8 * i));
    const auto wav = home.root() / "lying.wav";
    writeBytes(wav, wavBytes);

    struct Case {
        std::filesystem::path path;
        int64_t length;
        std::optional<int64_t> sizeBoundedLength;
        uint32_t framesRead;
    };
    // The FLAC header's 2^31 frames are reported by length, but sizeBoundedLength is nullopt and
    // nothing is read, since the file is only a header. The WAV gives its real 100 frames in all
    // three checks.
    const Case cases[] = {
        {flac, int64_t{1} << 31, std::nullopt, 0},
        {wav, 100, 100, 100},
    };
    for (const auto& c : cases) {
        auto file = AudioFile::openForReading(c.path);
        EXPECT_EQ(file.length(), c.length) << c.path;
        EXPECT_EQ(file.sizeBoundedLength(), c.sizeBoundedLength) << c.path;
        // 4096 frames is more than either file can supply, so framesRead is everything available
        // in one read.
        auto buffer = *PCMBuffer::make(file.processingFormat(), 4096);
        file.read(buffer);
        EXPECT_EQ(buffer.frameLength(), c.framesRead) << c.path;
    }
}

// Closes a libsndfile handle when its owning unique_ptr goes, so each writer and reference handle
// is released even when an ASSERT returns early.
struct TestSndfileCloser {
    void operator()(SNDFILE* handle) const noexcept { sf_close(handle); }
};
using TestSndfile = std::unique_ptr<SNDFILE, TestSndfileCloser>;

TEST(AudioFileTest, SixteenBitSamplesReadAsTheLibraryDecodesThem) {
    // 16-bit files of every container, in both byte orders, compressed or not, with a chunk after
    // the samples, read in small odd blocks and large ones, across the reader's own block
    // boundaries and past them: each sample must be the library's own decoding of it
    // (sf_readf_float on the same file), bit for bit.
    TemporaryHome home;
    struct Case {
        const char* name;
        int format;
        bool hasTrailingChunk;
    };
    const Case cases[] = {
        {"plain.wav", SF_FORMAT_WAV, false},   {"tail.wav", SF_FORMAT_WAV, true},
        {"ext.wav", SF_FORMAT_WAVEX, false},   {"file.w64", SF_FORMAT_W64, false},
        {"file.rf64", SF_FORMAT_RF64, false},  {"file.aiff", SF_FORMAT_AIFF, false},
        {"file.caf", SF_FORMAT_CAF, false},    {"file.flac", SF_FORMAT_FLAC, false},
    };
    // Blocks of 4093 and 50021 frames are read alternately: totals reach 4093, 54114 and 58207,
    // then a partial read of 11794 reaches 70001, and the next empty read ends the loop.
    constexpr sf_count_t frames = 70001;
    for (const auto& c : cases) {
        for (int channels = 1; channels <= 3; ++channels) {
            SCOPED_TRACE(std::string(c.name) + ", channels " + std::to_string(channels));
            // The channel count prefixes the file name, so each case and channel count writes a
            // file of its own.
            const auto path = home.root() / (std::to_string(channels) + c.name);
            {
                SF_INFO info{};
                info.samplerate = 44100;
                info.channels = channels;
                info.format = c.format | SF_FORMAT_PCM_16;
                TestSndfile out(sf_open(path.c_str(), SFM_WRITE, &info));
                ASSERT_TRUE(out) << sf_strerror(nullptr);
                std::vector<int16_t> samples(static_cast<size_t>(frames * channels));
                // Samples vary from one to the next. The first two are pinned to the 16-bit
                // extremes so both ends of the range are checked.
                for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 7919 + i / 3);
                samples[0] = INT16_MIN;
                samples[1] = INT16_MAX;
                ASSERT_EQ(sf_writef_short(out.get(), samples.data(), frames), frames);
                if (c.hasTrailingChunk) sf_set_string(out.get(), SF_STR_COMMENT, "after the samples");
            }
            SF_INFO info{};
            TestSndfile reference(sf_open(path.c_str(), SFM_READ, &info));
            ASSERT_TRUE(reference);
            std::vector<float> expected(static_cast<size_t>(frames * channels));
            ASSERT_EQ(sf_readf_float(reference.get(), expected.data(), frames), frames);

            auto file = AudioFile::openForReading(path);
            PCMBuffer blocks[] = {*PCMBuffer::make(file.processingFormat(), 4093),
                                  *PCMBuffer::make(file.processingFormat(), 50021)};
            size_t frame = 0;
            size_t mismatches = 0;
            for (size_t b = 0;; ++b) {
                auto& block = blocks[b % 2];
                file.read(block);
                if (block.frameLength() == 0) break;
                for (uint32_t f = 0; f < block.frameLength(); ++f, ++frame) {
                    for (int ch = 0; ch < channels; ++ch) {
                        const float value = block.floatChannelData(static_cast<uint32_t>(ch))[f];
                        // A frame past the expected count also counts as a mismatch, so extra
                        // frames fail as well as wrong values.
                        if (frame >= static_cast<size_t>(frames) || value != expected[frame * channels + ch]) {
                            ++mismatches;
                        }
                    }
                }
            }
            EXPECT_EQ(frame, static_cast<size_t>(frames));
            EXPECT_EQ(mismatches, 0u);
        }
    }
}

}  // namespace
}  // namespace platform::audio
