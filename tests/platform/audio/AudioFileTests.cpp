#include "platform/audio/AudioFile.h"

#include <vector>

#include <gtest/gtest.h>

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
    auto buffer = *PCMBuffer::make(file.processingFormat(), 2);
    file.read(buffer);
    ASSERT_EQ(buffer.frameLength(), 2u);
    EXPECT_EQ(buffer.floatChannelData(0)[1], pcm16RoundTrip(-0.5f));
    EXPECT_EQ(buffer.floatChannelData(1)[1], pcm16RoundTrip(1.0f));
    file.read(buffer);
    EXPECT_EQ(buffer.frameLength(), 1u);
    EXPECT_EQ(buffer.floatChannelData(1)[0], pcm16RoundTrip(-1.0f));
    file.read(buffer);
    EXPECT_EQ(buffer.frameLength(), 0u);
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
        EXPECT_EQ(failure.error().code, c.code);
        EXPECT_EQ(failure.error().path, c.path);
    }

    const auto empty = home.root() / "empty.wav";
    writeWavFile(empty, {}, 16000, 1, WavEncoding::float32);
    auto file = AudioFile::openForReading(empty);
    EXPECT_EQ(file.length(), 0);
}

}  // namespace
}  // namespace platform::audio
