/*
 * Tests WavIO's writing of mono 32-bit float WAV files, its reading of files back as 16 kHz mono,
 * and the errors both raise. Each test works in files under a temporary home's root. read hands
 * back a 16 kHz mono file unchanged, and it converts other files through a converter that is told
 * the input ended. An Allocators value lets a test swap the buffer and converter factories, so
 * each allocation can fail in turn; each failure becomes a PlatformException in the WavIO domain
 * with its own code and text.
 */
#include "app/Audio/WavIO.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/PlatformError.h"
#include "tests/support/Files.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/audio/AudioFixtures.h"

namespace morvane {
namespace {

using platform::foundation::PlatformError;
using platform::foundation::PlatformException;
namespace fixtures = tessaro::testing;

class WavIOTest : public ::testing::Test {
protected:
    std::filesystem::path file(const std::string& name) const { return home.root() / name; }

    fixtures::TemporaryHome home;
};

TEST_F(WavIOTest, WritesMono32BitFloatAndReadsItBackSampleForSample) {
    const auto samples = fixtures::noiseSignal(12345, 7, 0.9f);
    WavIO::write(samples, 16000, file("take.wav"));
    const auto bytes = fixtures::readFileContents(file("take.wav"));
    ASSERT_GE(bytes.size(), 44u);
    // Standard WAV header layout: tags at bytes 0..3 and 8..11, and little-endian fields from byte
    // 20 on.
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(bytes.substr(8, 4), "WAVE");
    // The format chunk: IEEE float (3), one channel, 16000 Hz, 32 bits.
    EXPECT_EQ(static_cast<uint8_t>(bytes[20]) | static_cast<uint8_t>(bytes[21]) << 8, 3);
    EXPECT_EQ(static_cast<uint8_t>(bytes[22]), 1);
    // Only the low two bytes of the four-byte rate are read, which is enough because 16000 fits in
    // 16 bits.
    EXPECT_EQ(static_cast<uint8_t>(bytes[24]) | static_cast<uint8_t>(bytes[25]) << 8, 16000);
    EXPECT_EQ(static_cast<uint8_t>(bytes[34]), 32);

    const auto read = WavIO::read(file("take.wav"));
    EXPECT_EQ(read.sampleRate, 16000);
    // Float samples survive the round trip bit for bit, so the test checks equality rather than
    // nearness.
    EXPECT_EQ(read.samples, samples);
}

TEST_F(WavIOTest, NoSamplesMakeAValidEmptyFile) {
    WavIO::write({}, 16000, file("empty.wav"));
    ASSERT_TRUE(std::filesystem::exists(file("empty.wav")));
    EXPECT_TRUE(WavIO::read(file("empty.wav")).samples.empty());
}

TEST_F(WavIOTest, A16kHzMonoFileIsReturnedWithoutConversion) {
    const auto samples = fixtures::sineWave(300, 16000, 8000, 0.7f);
    fixtures::writeWavFile(file("mono.wav"), samples, 16000, 1, fixtures::WavEncoding::float32);
    // Exact equality holds only because no conversion runs at 16 kHz mono.
    EXPECT_EQ(WavIO::read(file("mono.wav")).samples, samples);
}

TEST_F(WavIOTest, A48kHzStereoFileIsConvertedTo16kHzMono) {
    const auto left = fixtures::sineWave(440, 48000, 48000, 0.5f);
    fixtures::writeWavFile(file("stereo.wav"), fixtures::interleave({left, left}), 48000, 2,
                           fixtures::WavEncoding::pcm16);
    const auto read = WavIO::read(file("stereo.wav"));
    // The converter is told the input ended, so it drains: about 16000 samples, within the
    // 16016 frames of the output buffer.
    EXPECT_GE(read.samples.size(), 15950u);
    EXPECT_LE(read.samples.size(), 16016u);
    EXPECT_EQ(read.sampleRate, 16000);
}

TEST_F(WavIOTest, MissingAndBrokenFilesFailWithTheReadersErrors) {
    const auto missing = fixtures::errorThrownBy<PlatformException>([&] { WavIO::read(file("absent.wav")); });
    // The reader's own error codes reach the caller unchanged, not rewrapped in the WavIO domain.
    EXPECT_EQ(missing.error().code, PlatformError::fileReadNoSuchFile);

    // A header that claims far more frames than the file holds sizes nothing.
    fixtures::writeBytes(file("claims.flac"), fixtures::makeFlacHeaderBytes(48000, 2, uint64_t{1} << 35));
    const auto broken = fixtures::errorThrownBy<PlatformException>([&] { WavIO::read(file("claims.flac")); });
    EXPECT_EQ(broken.error().code, PlatformError::fileReadCorruptFile);
}

TEST_F(WavIOTest, AllocationAndConverterFailuresAreWavIOErrors) {
    fixtures::writeWavFile(file("stereo.wav"), std::vector<float>(9600, 0.25f), 48000, 2,
                           fixtures::WavEncoding::float32);
    const auto standard = WavIO::Allocators::standard();
    auto failingBufferNumber = [&](int failing) {
        auto allocators = standard;
        auto calls = std::make_shared<int>(0);
        // The counter is shared, so the count survives copies of the allocators; reading asks for
        // the input buffer first (call 1) and the output buffer second (call 2).
        allocators.makeBuffer = [standard, calls, failing](const platform::audio::AudioFormat& format, uint32_t frames) {
            return ++*calls == failing ? std::nullopt : standard.makeBuffer(format, frames);
        };
        return allocators;
    };
    auto noConverter = standard;
    // A factory that returns nullptr stands for a converter that cannot be built.
    noConverter.makeConverter = [](const auto&, const auto&) { return nullptr; };

    const struct {
        const char* name;
        std::function<void()> call;
        int code;
        const char* description;
    } cases[] = {
        {"write buffer", [&] { WavIO::write({0.5f}, 16000, file("out.wav"), failingBufferNumber(1)); }, 1,
         "PCM buffer allocation failed"},
        {"input buffer", [&] { WavIO::read(file("stereo.wav"), failingBufferNumber(1)); }, 2,
         "input buffer allocation failed"},
        {"output buffer", [&] { WavIO::read(file("stereo.wav"), failingBufferNumber(2)); }, 3,
         "output buffer allocation failed"},
        {"converter", [&] { WavIO::read(file("stereo.wav"), noConverter); }, 4, "converter creation failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = fixtures::errorThrownBy<PlatformException>(c.call);
        EXPECT_EQ(error.error().domain, "WavIO");
        EXPECT_EQ(error.error().code, c.code);
        EXPECT_STREQ(error.what(), c.description);
    }
    // The write whose buffer allocation failed leaves no file behind.
    EXPECT_FALSE(std::filesystem::exists(file("out.wav")));
}

}  // namespace
}  // namespace morvane
