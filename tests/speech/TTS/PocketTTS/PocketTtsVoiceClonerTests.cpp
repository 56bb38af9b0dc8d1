/*
 * Checks the voice cloner end to end against a synthetic Mimi encoder whose conditioning rows copy
 * the padded input, so every expected prompt can be computed from the samples alone. A fixture
 * owns a temporary home that holds the encoder model and a voices folder. It loads the encoder
 * with chosen options and turns a thrown PocketTTSError into its detail text. The tests cover
 * cloning from samples and from a WAV file, the frame limits, refusal of unusable encoder outputs,
 * and the save and load round trip of raw voice files.
 */
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/Json.h"
#include "speech/TTS/PocketTTS/PocketTTSError.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/audio/AudioFixtures.h"
#include "tests/support/tts/PocketTtsFiles.h"
#include "tests/support/tts/PocketTtsModels.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using platform::foundation::Json;
using testing::pocket_tts::MimiEncoderOptions;

// Values exact in 16-bit floats, so both encoder variants give the same rows.
std::vector<float> referenceSamples(size_t count) {
    std::vector<float> samples(count);
    // The values step by 0.25 from -8.0 at k = 0 up to 7.75 at k = 63, then repeat every 64
    // samples.
    for (size_t k = 0; k < count; ++k) samples[k] = 0.25f * static_cast<float>(k % 64) - 8.0f;
    return samples;
}

// What the synthetic encoder makes of the samples: row f holds padded samples f * 1920 + d.
std::vector<float> expectedRows(const std::vector<float>& samples, size_t rows) {
    std::vector<float> values;
    for (size_t f = 0; f < rows; ++f) {
        for (size_t d = 0; d < 1024; ++d) {
            // Rows start 1920 samples apart but hold only 1024 values, so row 1 begins at sample
            // 1920 and samples 1024 to 1919 appear in no row.
            const size_t k = f * 1920 + d;
            // Positions past the end of the samples stand for the padding the cloner adds, and
            // they must read as zero.
            values.push_back(k < samples.size() ? samples[k] : 0.0f);
        }
    }
    return values;
}

class PocketTtsVoiceClonerTest : public ::testing::Test {
protected:
    // Each call loads a new encoder from the temporary home's models folder, so one test can load
    // several variants side by side.
    platform::ml::Model encoder(const MimiEncoderOptions& options = {}) {
        return testing::pocket_tts::loadMimiEncoder(home_.root() / "models", options);
    }
    // Returns the detail of the PocketTTSError the call throws, so tests can compare the exact
    // message.
    std::string failure(const std::function<void()>& call) {
        return testing::errorThrownBy<PocketTTSError>(call).detail();
    }
    fs::path voiceFile(const std::string& name = "voice.bin") const { return home_.root() / "voices" / name; }

    testing::TemporaryHome home_;
};

TEST_F(PocketTtsVoiceClonerTest, OneSecondIsPaddedToThirteenFrames) {
    // 24000 samples at 24 kHz make one second. 24000 / 1920 = 12.5 frames, rounded up to 13, so
    // the input is padded to 13 × 1920 = 24960 samples, which is the count the log reports.
    const auto samples = referenceSamples(24000);
    // Runs once for each encoder precision, and the trace names the precision that failed.
    for (const bool float16 : {false, true}) {
        SCOPED_TRACE(float16);
        const testing::LogCapture log;
        const auto voice = PocketTtsVoiceCloner::cloneVoice(samples, encoder({.float16 = float16}));
        EXPECT_EQ(voice.promptLength, 13);
        EXPECT_FALSE(voice.cacheSnapshot);
        EXPECT_EQ(voice.audioPrompt, expectedRows(samples, 13));
        EXPECT_EQ(log.entriesContaining("Encoding 24960 samples (1.0s)").size(), 1u);
        EXPECT_EQ(log.entriesContaining("Encoded to 13 frames, using 13").size(), 1u);
    }
}

TEST_F(PocketTtsVoiceClonerTest, ThirtySecondsKeepTheFirst250Frames) {
    // 720000 samples are thirty seconds, exactly 375 frames of 1920. Only the first 250 frames
    // become the prompt.
    const auto samples = referenceSamples(720000);
    const testing::LogCapture log;
    const auto voice = PocketTtsVoiceCloner::cloneVoice(samples, encoder());
    EXPECT_EQ(voice.promptLength, 250);
    EXPECT_EQ(voice.audioPrompt, expectedRows(samples, 250));
    EXPECT_EQ(log.entriesContaining("Encoded to 375 frames, using 250").size(), 1u);
}

TEST_F(PocketTtsVoiceClonerTest, RefusesReferencesAndEncoderOutputsItCannotUse) {
    const auto model = encoder();
    // 23999 samples still print as 1.0s but fall one short of the 24000 minimum. 720001 below is
    // likewise one over the maximum of 720000.
    EXPECT_EQ(failure([&] { PocketTtsVoiceCloner::cloneVoice(referenceSamples(23999), model); }),
              "Audio too short for voice cloning: 1.0s (minimum 1.0s required)");
    EXPECT_EQ(failure([&] { PocketTtsVoiceCloner::cloneVoice(referenceSamples(720001), model); }),
              "Audio too long for voice cloning: 30.0s (maximum 30.0s allowed)");
    // An output of rank 2, and bundles whose conditioning output is dropped or retyped, all fail
    // with the same message.
    const MimiEncoderOptions broken[] = {
        {.rank = 2},
        {.bundleParameters = Json{{"dropOutputs", {"conditioning"}}}},
        {.bundleParameters = Json{{"retypeOutputs", {"conditioning"}}}},
    };
    for (const auto& options : broken) {
        SCOPED_TRACE(options.bundleParameters.dump());
        const auto brokenModel = encoder(options);
        EXPECT_EQ(failure([&] { PocketTtsVoiceCloner::cloneVoice(referenceSamples(24000), brokenModel); }),
                  "Failed to get conditioning output from encoder");
    }
    // An output whose shape names 13 rows but holds no values is not read past its end.
    const auto hollow = encoder({.batch = 0});
    // 13 frames of 1024 values give the 13312 the message asks for, while a batch of 0 leaves the
    // output with no values at all.
    EXPECT_EQ(failure([&] { PocketTtsVoiceCloner::cloneVoice(referenceSamples(24000), hollow); }),
              "Mimi encoder conditioning output has 0 values, expected at least 13312");
}

TEST_F(PocketTtsVoiceClonerTest, ClonesFromAnAudioFile) {
    // 30000 samples are 15.625 frames of 1920, which rounds up to 16.
    const auto samples = referenceSamples(30000);
    const auto wav = home_.root() / "reference.wav";
    testing::writeWavFile(wav, samples, 24000, 1, testing::WavEncoding::float32);
    const auto voice = PocketTtsVoiceCloner::cloneVoice(wav, encoder());
    EXPECT_EQ(voice.promptLength, 16);
    EXPECT_EQ(voice.audioPrompt, expectedRows(samples, 16));

    const auto silent = home_.root() / "silent.wav";
    // A WAV file with no samples fails in the loader, and the loader's message is placed after the
    // cloner's own prefix.
    testing::writeWavFile(silent, {}, 24000, 1, testing::WavEncoding::pcm16);
    EXPECT_EQ(failure([&] { PocketTtsVoiceCloner::cloneVoice(silent, encoder()); }),
              "Failed to load audio file: Processing failed: Audio file contains no samples");
    // Only the prefix is checked, because the loader's own text for the missing file follows it.
    EXPECT_TRUE(failure([&] { PocketTtsVoiceCloner::cloneVoice(home_.root() / "absent.wav", encoder()); })
                    .starts_with("Failed to load audio file: "));
}

TEST_F(PocketTtsVoiceClonerTest, SavedVoicesLoadBackAndReplaceTheOldFileWhole) {
    PocketTtsVoiceData voice;
    // 3 rows of 1024 floats take 3072 × 4 = 12288 bytes, which the log reports as 12 KB.
    voice.audioPrompt = referenceSamples(3 * 1024);
    voice.promptLength = 3;
    testing::writeFileContents(voiceFile(), "old voice");
    // A hard link keeps naming the old file when the new one is renamed over it, but would see a
    // write in place.
    fs::create_hard_link(voiceFile(), voiceFile("link"));

    const testing::LogCapture log;
    PocketTtsVoiceCloner::saveVoice(voice, voiceFile());
    // The link still reads the old text, which shows the save replaced the path rather than
    // writing into the old file.
    EXPECT_EQ(testing::readFileContents(voiceFile("link")), "old voice");
    const auto loaded = PocketTtsVoiceCloner::loadVoice(voiceFile());
    EXPECT_EQ(loaded.audioPrompt, voice.audioPrompt);
    EXPECT_EQ(loaded.promptLength, 3);
    EXPECT_FALSE(loaded.cacheSnapshot);
    EXPECT_EQ(log.entriesContaining("Saved voice to voice.bin (12 KB)").size(), 1u);
    EXPECT_EQ(log.entriesContaining("Loaded voice from voice.bin: 3 frames (12 KB)").size(), 1u);
    // Only voice.bin and the link remain, so the save left no temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(voiceFile().parent_path()), fs::directory_iterator()), 2);

    // A save that fails (here its temporary file's name is too long for the file system) leaves
    // the old voice as it was.
    const auto longName = voiceFile(std::string(250, 'v'));
    // The old voice is written here directly as raw little-endian floats, because a save to this
    // name would itself fail.
    testing::writeBytes(longName, testing::littleEndianBytes(std::span<const float>(voice.audioPrompt)));
    PocketTtsVoiceData other;
    other.audioPrompt = referenceSamples(1024);
    other.promptLength = 1;
    EXPECT_ANY_THROW(PocketTtsVoiceCloner::saveVoice(other, longName));
    // After the failed save of a one-row voice, loading still returns the three old rows.
    EXPECT_EQ(PocketTtsVoiceCloner::loadVoice(longName).audioPrompt, voice.audioPrompt);
}

TEST_F(PocketTtsVoiceClonerTest, VoiceFilesMustHoldOneTo250WholeRows) {
    // A stored voice has no rows: saving it writes an empty file.
    fs::create_directories(voiceFile().parent_path());
    // The empty voice saves without error, even though the first refused case below shows that the
    // file it writes cannot be loaded back.
    PocketTtsVoiceCloner::saveVoice(PocketTtsVoiceData{}, voiceFile("empty.bin"));
    EXPECT_EQ(fs::file_size(voiceFile("empty.bin")), 0u);
    const struct {
        const char* name;
        size_t bytes;
        const char* detail;
    } refused[] = {
        {"empty.bin", 0, "Invalid voice file size: 0 bytes (not divisible by embedding dim 1024)"},
        {"half.bin", 2048, "Invalid voice file size: 2048 bytes (not divisible by embedding dim 1024)"},
        {"large.bin", 1028096, "Voice file too large: 251 frames (max 250)"},
    };
    // empty.bin already exists from the save above, so only the sized files are written here. 2048
    // bytes hold 512 floats, half a row. 1028096 bytes hold 251 full rows, one more than the
    // limit.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        if (c.bytes > 0) testing::writeBytes(voiceFile(c.name), std::vector<uint8_t>(c.bytes));
        EXPECT_EQ(failure([&] { PocketTtsVoiceCloner::loadVoice(voiceFile(c.name)); }), c.detail);
    }

    auto oneRow = testing::littleEndianBytes(std::span<const float>(referenceSamples(1024)));
    oneRow.push_back(0xFF);  // a trailing byte beyond the last whole value is ignored
    testing::writeBytes(voiceFile("one.bin"), oneRow);
    // The 4097 bytes give 1024 whole floats, exactly one row, so the load reports promptLength 1.
    const auto voice = PocketTtsVoiceCloner::loadVoice(voiceFile("one.bin"));
    EXPECT_EQ(voice.promptLength, 1);
    EXPECT_EQ(voice.audioPrompt, referenceSamples(1024));
}

}  // namespace
}  // namespace tessaro
