/*
 * Tests the two audio sample sources: an in-memory array source, and a disk-backed source that the
 * factory builds by converting an audio file into a temporary raw file at a target rate. A shared
 * helper checks the same copy rule against both kinds. The disk-backed tests check the temporary
 * file's name, folder, size, permissions and log lines, and check that its samples match a
 * whole-file conversion. They also check that cleanup through any copy removes the one shared
 * file. Every way of failing must surface as a processingFailed AudioSourceError and leave the
 * temporary folder empty.
 */
#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/audio/SampleRateConverter.h"
#include "speech/Shared/ArrayAudioSampleSource.h"
#include "speech/Shared/AudioConverter.h"
#include "speech/Shared/AudioSourceFactory.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/audio/AudioFixtures.h"

namespace tessaro {
namespace {

using namespace tessaro::testing;

// Lists the direct entries of a folder, in directory-iterator order; the tests use it only to
// check that the folder is empty.
std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path());
    return files;
}

// The copy rule on a 20-sample source, checked on both kinds of source.
void expectCopyRule(const AudioSampleSource& source, const std::vector<float>& samples) {
    // The case table below assumes exactly 20 source samples and a destination of 10 slots.
    ASSERT_EQ(source.sampleCount(), 20);
    struct Case {
        int64_t offset;
        int64_t count;
        size_t copied;
        size_t from;
    };
    // Fields: requested offset and count, how many leading slots receive samples, and the source
    // index that slot 0 comes from. Example: offset 15, count 100 copies samples 15 to 19 into
    // slots 0 to 4, and slots 5 to 9 stay at -7.
    const Case cases[] = {
        {0, 5, 5, 0},                       // plain
        {-10, 8, 8, 0},                     // a negative offset reads from 0, count unchanged
        {15, 100, 5, 15},                   // the tail only; later slots keep their values
        {20, 5, 0, 0},                      // at the end
        {25, 5, 0, 0},                      // past the end
        {3, 0, 0, 0},                       // nothing asked
        {3, -4, 0, 0},    {0, 200, 10, 0},  // never more than the destination holds
    };
    for (const auto& c : cases) {
        // A fresh destination per case, so each slot past `copied` must still hold -7 after the
        // call.
        std::vector<float> destination(10, -7.0f);
        source.copySamples(destination, c.offset, c.count);
        for (size_t i = 0; i < destination.size(); ++i) {
            // Slot i expects source sample from + i when i is below copied, otherwise the
            // untouched -7.
            const float expected = i < c.copied ? samples[c.from + i] : -7.0f;
            ASSERT_EQ(destination[i], expected) << "offset " << c.offset << " count " << c.count << " slot " << i;
        }
    }
}

TEST(AudioSampleSourceTest, ArrayAndDiskBackedSourcesFollowTheCopyRule) {
    TemporaryHome home;
    const auto samples = noiseSignal(20, 3);
    // Written as float32 at the target rate 16000, the disk-backed source must hold exactly the
    // same values, since the helper compares with ASSERT_EQ.
    expectCopyRule(ArrayAudioSampleSource(samples), samples);

    const auto path = home.root() / "twenty.wav";
    writeWavFile(path, samples, 16000, 1, WavEncoding::float32);
    auto made = AudioSourceFactory().makeDiskBackedSource(path, 16000);
    expectCopyRule(made.source, samples);
    // Removes the temporary file behind the source.
    made.source.cleanup();

    std::vector<float> untouched(4, 1.5f);
    // An empty source copies nothing even from offset 0, so every slot keeps 1.5.
    ArrayAudioSampleSource({}).copySamples(untouched, 0, 4);
    EXPECT_EQ(untouched, std::vector<float>(4, 1.5f));
}

TEST(AudioSampleSourceTest, ArraySourceBorrowsOrTakesItsSamplesWithoutCopying) {
    auto samples = noiseSignal(20, 3);
    // The borrowing source reads the caller's vector in place, so that vector must outlive it.
    const auto borrowed = ArrayAudioSampleSource::borrowing(samples);
    expectCopyRule(borrowed, samples);
    EXPECT_EQ(borrowed.samples().data(), samples.data());
    samples[2] = 42.0f;  // read in place, so a change of the caller's array shows
    std::vector<float> destination(1);
    borrowed.copySamples(destination, 2, 1);
    EXPECT_EQ(destination[0], 42.0f);

    // Moved in, the samples stay where they were, and copies of the source share them.
    const float* data = samples.data();
    // Moving the vector in keeps its buffer, so the owned source and its copy both point at the
    // old data.
    const ArrayAudioSampleSource owned(std::move(samples));
    const ArrayAudioSampleSource copy = owned;
    EXPECT_EQ(owned.samples().data(), data);
    EXPECT_EQ(copy.samples().data(), data);
    EXPECT_EQ(copy.sampleCount(), 20);
}

TEST(AudioSampleSourceTest, DiskBackedSourceOfALongerFile) {
    TemporaryHome home;
    const auto path = home.root() / "stereo.wav";
    // One second plus 1000 frames, so the resampled length is not a round number: 45100 × 16000 /
    // 44100 = 16362.8, which rounds to 16363.
    const size_t frames = 44100 + 1000;
    // Two channels with different tones and amplitudes, interleaved and stored as 16-bit PCM.
    writeWavFile(path, interleave({sineWave(440, 44100, frames), sineWave(1234, 44100, frames, 0.25f)}), 44100, 2,
                 WavEncoding::pcm16);

    LogCapture capture;
    auto made = AudioSourceFactory().makeDiskBackedSource(path, 16000);
    const auto& source = made.source;
    EXPECT_GE(made.loadDuration, 0.0);

    const auto name = source.fileURL().filename().string();
    const std::string prefix = "tessaro-streaming-";
    // The name is the 18-character prefix, 36 characters and ".raw", 58 in all; the loop checks
    // that the 36 have UUID layout, uppercase hex digits with dashes at 8, 13, 18 and 23.
    ASSERT_EQ(name.size(), prefix.size() + 36 + 4) << name;
    EXPECT_EQ(name.substr(0, prefix.size()), prefix);
    EXPECT_EQ(name.substr(name.size() - 4), ".raw");
    for (size_t i = 0; i < 36; ++i) {
        const char c = name[prefix.size() + i];
        const bool isDash = i == 8 || i == 13 || i == 18 || i == 23;
        EXPECT_TRUE(isDash ? c == '-' : (std::isdigit(c) || (c >= 'A' && c <= 'F'))) << name;
    }
    // The file goes into the temporary folder that TemporaryHome sets up.
    EXPECT_EQ(source.fileURL().parent_path(), home.temporary());
    EXPECT_EQ(source.sampleCount(), std::lround(frames * 16000.0 / 44100.0));
    // Four bytes per stored sample: 16363 samples give 65452 bytes.
    EXPECT_EQ(std::filesystem::file_size(source.fileURL()), 4u * static_cast<uint64_t>(source.sampleCount()));
    struct stat info {};
    ASSERT_EQ(stat(source.fileURL().c_str(), &info), 0);
    // Only the owner may read and write the file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(capture
                     .entriesContaining("Streaming conversion 44100.0Hz\xC3\x97"
                                        "2ch \xE2\x86\x92 16000.0Hz\xC3\x97"
                                        "1ch")
                     .empty());
    EXPECT_FALSE(
        capture.entriesContaining("Streaming audio total samples=" + std::to_string(source.sampleCount())).empty());

    // The samples are those of the whole-file conversion at the default quality: the same mix and
    // rate, so they agree closely.
    const auto converted = AudioConverter().resampleAudioFile(path);
    ASSERT_EQ(converted.size(), static_cast<size_t>(source.sampleCount()));
    std::vector<float> window(1000);
    // A window from sample 8000, away from both ends of the signal.
    source.copySamples(window, 8000, 1000);
    for (size_t i = 0; i < window.size(); ++i) EXPECT_NEAR(window[i], converted[8000 + i], 1e-3f) << i;

    // A copy shares the file; cleanup on any copy removes it, and a second call does nothing.
    const auto copy = source;
    // Cleanup through the copy removes the file that the original also refers to.
    copy.cleanup();
    EXPECT_FALSE(std::filesystem::exists(source.fileURL()));
    // A second cleanup, on the original, finds nothing to remove and must not fail.
    source.cleanup();
    EXPECT_TRUE(filesIn(home.temporary()).empty());
}

TEST(AudioSampleSourceTest, ZeroFrameFileGivesAnEmptySource) {
    TemporaryHome home;
    const auto path = home.root() / "empty.wav";
    writeWavFile(path, {}, 44100, 2, WavEncoding::pcm16);
    auto made = AudioSourceFactory().makeDiskBackedSource(path, 16000);
    EXPECT_EQ(made.source.sampleCount(), 0);
    // Zero frames still produce a temporary file, of 0 bytes, which cleanup then removes.
    EXPECT_EQ(std::filesystem::file_size(made.source.fileURL()), 0u);
    made.source.cleanup();
}

// Stands in for the platform converter: reports an error status, with or without an error object.
class FailingConverter final : public platform::audio::AudioFormatConverter {
public:
    FailingConverter(platform::audio::AudioFormat input, platform::audio::AudioFormat output, bool hasErrorObject)
        : input_(input), output_(output), hasErrorObject_(hasErrorObject) {}
    const platform::audio::AudioFormat& inputFormat() const noexcept override { return input_; }
    const platform::audio::AudioFormat& outputFormat() const noexcept override { return output_; }
    // Ignores the buffer and input block and always reports an error; it sets the error object
    // only when constructed with hasErrorObject.
    OutputStatus convert(platform::audio::PCMBuffer&, std::exception_ptr& error, const InputBlock&) override {
        if (hasErrorObject_) error = std::make_exception_ptr(std::runtime_error("device lost"));
        return OutputStatus::error;
    }

private:
    platform::audio::AudioFormat input_;
    platform::audio::AudioFormat output_;
    bool hasErrorObject_;
};

TEST(AudioSampleSourceTest, FailuresAreProcessingFailedAndLeaveNoFile) {
    TemporaryHome home;
    const auto audio = home.root() / "audio.wav";
    writeWavFile(audio, noiseSignal(3000, 1), 16000, 1, WavEncoding::pcm16);
    const auto text = home.root() / "text.wav";
    writeBytes(text, {'j', 'u', 's', 't', ' ', 't', 'e', 'x', 't'});

    // Builds a factory whose converter maker returns a FailingConverter for whatever input and
    // output formats it is given.
    const auto failingWith = [](bool hasErrorObject) {
        return AudioSourceFactory([hasErrorObject](const auto& input, const auto& output) {
            return std::make_unique<FailingConverter>(input, output, hasErrorObject);
        });
    };
    // A factory whose converter maker returns null, so no converter can be created.
    const auto noConverter = AudioSourceFactory([](const auto&, const auto&) { return nullptr; });
    struct Case {
        AudioSourceFactory factory;
        std::filesystem::path path;
        int rate;
        std::string descriptionStart;
    };
    // From top to bottom: a file that is not audio and a missing file both fail at source
    // creation; rate 0 is rejected; a null converter fails creation; a failing converter surfaces
    // its error, or "Unknown error" without one.
    const Case cases[] = {
        {AudioSourceFactory(), text, 16000, "Processing failed: Streaming audio source creation failed: "},
        {AudioSourceFactory(), home.root() / "missing.wav", 16000,
         "Processing failed: Streaming audio source creation failed: "},
        {AudioSourceFactory(), audio, 0, "Processing failed: Unsupported target sample rate 0"},
        {noConverter, audio, 16000,
         "Processing failed: Unsupported audio format 1 ch, 16000 Hz, Float32, deinterleaved; failed to create "
         "converter"},
        {failingWith(true), audio, 8000, "Processing failed: Audio conversion failed: device lost"},
        // An error status without an error object ends the loop instead of repeating it.
        {failingWith(false), audio, 8000, "Processing failed: Audio conversion failed: Unknown error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.descriptionStart);
        LogCapture capture;
        const auto error =
            testing::errorThrownBy<AudioSourceError>([&] { c.factory.makeDiskBackedSource(c.path, c.rate); });
        EXPECT_THAT(error.what(), ::testing::StartsWith(c.descriptionStart));
        EXPECT_EQ(error.kind(), AudioSourceError::Case::processingFailed);
        // Every failure must remove any temporary file it created.
        EXPECT_TRUE(filesIn(home.temporary()).empty());
    }

    // A conversion failure is logged before it surfaces.
    LogCapture capture;
    // Run outside the case loop so the log of the conversion failure can be checked on its own.
    EXPECT_THROW(failingWith(true).makeDiskBackedSource(audio, 8000), AudioSourceError);
    EXPECT_FALSE(capture
                     .entriesContaining("Streaming conversion failed before file mapping: Processing failed: Audio "
                                        "conversion failed: device lost")
                     .empty());
}

TEST(AudioSampleSourceTest, UnwritableTemporaryFolder) {
    TemporaryHome home;
    const auto audio = home.root() / "audio.wav";
    writeWavFile(audio, noiseSignal(100, 1), 16000, 1, WavEncoding::pcm16);
    // TMPDIR points at a folder that does not exist for this scope, so creating the temporary file
    // fails; the message names the attempted path with its prefix.
    ScopedEnvironment tmp("TMPDIR", (home.root() / "no-such-folder").string());
    EXPECT_THAT(testing::errorThrownBy<AudioSourceError>([&] {
                    AudioSourceFactory().makeDiskBackedSource(audio, 16000);
                }).what(),
                ::testing::StartsWith("Processing failed: Failed to create temporary audio buffer at " +
                                      (home.root() / "no-such-folder/tessaro-streaming-").string()));
}

TEST(AudioSourceErrorTest, Messages) {
    // The capitalized "Input" argument shows up lowercase in the message; what() adds "Processing
    // failed: " before message(), as the second check shows.
    EXPECT_STREQ(AudioSourceError::failedToAllocateBuffer("Input", 16384).what(),
                 "Processing failed: Failed to allocate input buffer (16384 frames)");
    EXPECT_EQ(AudioSourceError::failedToAllocateBuffer("Output", 5945).message(),
              "Failed to allocate output buffer (5945 frames)");
}

}  // namespace
}  // namespace tessaro
