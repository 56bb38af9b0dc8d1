/*
 * Tests a manager that turns audio into text through a preprocessor, an encoder and a decoder,
 * each a synthetic model bundle written into a temporary home. The fixture writes a fresh model
 * set for each manager it builds. Bundles marked to record let `recordedWindow` read back the
 * inputs the preprocessor and encoder received, so the tests can check the fixed 240000-sample
 * window and the lengths passed along. The tests also cover greedy decoding of scripted frame
 * winners, the errors raised for missing or misshaped outputs, and loading through a fake
 * repository service, both into an empty cache and from a filled one.
 */
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/foundation/PlatformError.h"
#include "platform/ml/MultiArrayDataType.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/SlidingWindow/CTC/CtcZhCnManager.h"
#include "speech/Shared/AudioConverter.h"
#include "tests/support/ExpectErrorCase.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/audio/AudioFixtures.h"
#include "tests/support/ml/MultiArrayTesting.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/parakeet/CtcZhCnBundles.h"
#include "tests/support/repo/FakeRepositoryService.h"

namespace tessaro::ctc_zh_cn_manager_tests {
namespace {

namespace fs = std::filesystem;
namespace parakeet = testing::parakeet;
using platform::foundation::Json;
using testing::failsWith;
using testing::SyntheticBackend;

constexpr int A = 1;  // 好
constexpr int B = 2;  // 世
constexpr int blank = parakeet::zhCnBlank;

class CtcZhCnManagerTest : public ::testing::Test {
protected:
    // A manager over a fresh synthetic set written with the options.
    CtcZhCnManager manager(const parakeet::CtcZhCnBundleOptions& options) {
        // The pre-incremented counter names the folders set1, set2 and so on, so several managers
        // built in one test never share or overwrite a model set.
        const fs::path folder = parakeet::writeCtcZhCnModelSet(home.root() / ("set" + std::to_string(++sets)), options);
        return CtcZhCnManager(parakeet::openCtcZhCnModelSet(folder), CtcZhCnManager::defaultMaxAudioSamples,
                              CtcZhCnManager::defaultSampleRate);
    }

    // A set whose preprocessor and encoders record their inputs.
    CtcZhCnManager recordingManager() {
        parakeet::CtcZhCnBundleOptions options;
        // One frame whose winner is A, so each transcription yields the same single token. The
        // padding tests can then compare every case against one constant.
        options.frameWinners = {{A}};
        for (const char* bundle : {"Preprocessor.mlmodelc", "Encoder-v2-int8.mlmodelc"}) {
            options.bundleParameters[bundle] = Json{{"record", true}};
        }
        // Drops calls recorded by earlier work, so the first transcription's calls are the only
        // ones on record.
        SyntheticBackend::install().clearRecordedCalls();
        return manager(options);
    }

    testing::TemporaryHome home;
    int sets = 0;
};

// The lengths start at −1 so that a window that was never recorded fails the length checks instead
// of passing by chance.
struct WindowInputs {
    std::vector<double> signal;
    double audioLength = -1;
    double encoderLength = -1;
};

WindowInputs recordedWindow() {
    WindowInputs inputs;
    const auto preprocessor = SyntheticBackend::install().recordedCalls("Preprocessor");
    const auto encoder = SyntheticBackend::install().recordedCalls("Encoder-v2-int8");
    // The lookups below need exactly one call of each model. Any other count adds a failure and
    // returns the defaults rather than reading the wrong call.
    if (preprocessor.size() != 1 || encoder.size() != 1) {
        ADD_FAILURE() << "expected one call of each model";
        return inputs;
    }
    const auto signal = *preprocessor[0].inputs.featureValue("audio_signal")->multiArrayValue();
    EXPECT_EQ(signal.shape(), (std::vector<int64_t>{1, 240000}));
    inputs.signal = testing::multiArrayValues(signal);
    inputs.audioLength = preprocessor[0].inputs.featureValue("audio_length")->multiArrayValue()->value(0);
    inputs.encoderLength = encoder[0].inputs.featureValue("length")->multiArrayValue()->value(0);
    return inputs;
}

// With no explicit length, the recorded length is the kept sample count. With one given, that
// value is passed on even though all 16000 samples are copied into the window.
TEST_F(CtcZhCnManagerTest, AudioIsPaddedOrCutToTheWindow) {
    const auto recognizer = recordingManager();
    const struct {
        size_t samples;
        std::optional<size_t> audioLength;
        double expectedLength;
    } cases[] = {
        {16000, std::nullopt, 16000},    // padded with 224000 zeros
        {300000, std::nullopt, 240000},  // cut to the first 240000
        {16000, 5000, 5000},             // all 16000 samples stand in the window
        {0, std::nullopt, 0},            // a window of zeros
    };
    for (const auto& c : cases) {
        SyntheticBackend::install().clearRecordedCalls();
        const auto audio = testing::noiseSignal(c.samples, 7);
        EXPECT_EQ(recognizer.transcribe(audio, c.audioLength), "\xE5\xA5\xBD") << c.samples;
        const WindowInputs inputs = recordedWindow();
        ASSERT_EQ(inputs.signal.size(), 240000u);
        // For example, 300000 samples keep 240000 with no padding, while 16000 keep 16000 followed
        // by 224000 zeros. The expected signal is built the same way.
        const size_t kept = std::min<size_t>(c.samples, 240000);
        std::vector<double> expected(audio.begin(), audio.begin() + static_cast<ptrdiff_t>(kept));
        expected.resize(240000, 0.0);
        EXPECT_EQ(inputs.signal, expected) << c.samples;
        EXPECT_EQ(inputs.audioLength, c.expectedLength) << c.samples;
        EXPECT_EQ(inputs.encoderLength, c.expectedLength) << c.samples;  // "mel_length" reaches the encoder
    }
}

// The file holds 4000 samples at 8000 Hz, so resampling to 16000 Hz should give about 8000. The
// `ASSERT_GT` makes sure most of the audio survived conversion before anything is compared.
TEST_F(CtcZhCnManagerTest, AFileIsConvertedAndItsSampleCountIsTheLength) {
    const auto recognizer = recordingManager();
    const fs::path wav = home.root() / "speech.wav";
    testing::writeWavFile(wav, testing::sineWave(440, 8000, 4000), 8000, 1, testing::WavEncoding::pcm16);
    const auto converted = AudioConverter(16000.0).resampleAudioFile(wav);
    ASSERT_GT(converted.size(), 7000u);

    EXPECT_EQ(recognizer.transcribe(wav), "\xE5\xA5\xBD");
    const WindowInputs inputs = recordedWindow();
    // The length and the first 100 samples must match the converter's own output, so the manager
    // converts the file the same way.
    EXPECT_EQ(inputs.audioLength, static_cast<double>(converted.size()));
    EXPECT_EQ(std::vector<double>(inputs.signal.begin(), inputs.signal.begin() + 100),
              std::vector<double>(converted.begin(), converted.begin() + 100));

    // A missing file surfaces as a platform exception, not as an ASR processing error.
    EXPECT_THROW(recognizer.transcribe(home.root() / "missing.wav"), platform::foundation::PlatformException);
}

// Each inner list holds the ids that win one frame. In `{3, A}` both ids share the top value and
// the lower one, A = 1, is expected. Reading float16 logits must give the same text as reading
// float32.
TEST_F(CtcZhCnManagerTest, GreedyDecoding) {
    const struct {
        const char* name;
        std::vector<std::vector<int>> frames;
        platform::ml::MultiArrayDataType logitType;
        const char* expected;
    } cases[] = {
        {"repeats merge unless a blank separates them",
         {{A}, {A}, {blank}, {A}, {B}, {B}},
         platform::ml::MultiArrayDataType::float32,
         "\xE5\xA5\xBD\xE5\xA5\xBD\xE4\xB8\x96"},
        {"the same read from 16-bit floats",
         {{A}, {A}, {blank}, {A}, {B}, {B}},
         platform::ml::MultiArrayDataType::float16,
         "\xE5\xA5\xBD\xE5\xA5\xBD\xE4\xB8\x96"},
        {"a tie goes to the lower id", {{3, A}}, platform::ml::MultiArrayDataType::float32, "\xE5\xA5\xBD"},
        {"an unknown id adds nothing",
         {{0}, {6999}, {A}},
         platform::ml::MultiArrayDataType::float32,
         "\xE4\xBD\xA0\xE5\xA5\xBD"},
        {"a leading mark leaves no space, an inner one is a space",
         {{0}, {A}, {4}},
         platform::ml::MultiArrayDataType::float32,
         "\xE4\xBD\xA0\xE5\xA5\xBD \xE6\x97\xA9\xE4\xB8\x8A"},
        {"special tokens keep their text", {{5}}, platform::ml::MultiArrayDataType::float32, "<|nospeech|>"},
        {"a blank first frame", {{blank}, {blank}, {B}}, platform::ml::MultiArrayDataType::float32, "\xE4\xB8\x96"},
        {"no frames", {}, platform::ml::MultiArrayDataType::float32, ""},
    };
    for (const auto& c : cases) {
        parakeet::CtcZhCnBundleOptions options;
        options.frameWinners = c.frames;
        options.logitType = c.logitType;
        // The zero audio doesn't matter here: the text depends only on the scripted frame winners.
        EXPECT_EQ(manager(options).transcribe(std::vector<float>(1600, 0.0f), std::nullopt), c.expected) << c.name;
    }
}

// The first three cases expect one shared message, whether `mel` or `mel_length` is dropped or
// `mel` is retyped. The last case makes the decoder emit rank-2 logits, which must be refused
// before any decoding.
TEST_F(CtcZhCnManagerTest, MissingOrMalformedOutputs) {
    const std::string melFailure =
        "ASR processing failed: Failed to extract mel or mel_length from preprocessor output";
    const struct {
        const char* bundle;
        Json parameters;
        bool rank2;
        std::string expected;
    } cases[] = {
        {"Preprocessor.mlmodelc", {{"dropOutputs", {"mel"}}}, false, melFailure},
        {"Preprocessor.mlmodelc", {{"dropOutputs", {"mel_length"}}}, false, melFailure},
        {"Preprocessor.mlmodelc", {{"retypeOutputs", {"mel"}}}, false, melFailure},
        {"Encoder-v2-int8.mlmodelc",
         {{"dropOutputs", {"encoder_output"}}},
         false,
         "ASR processing failed: Failed to extract encoder_output from encoder"},
        {"Decoder.mlmodelc",
         {{"dropOutputs", {"ctc_logits"}}},
         false,
         "ASR processing failed: Failed to extract ctc_logits from decoder"},
        {"Decoder.mlmodelc", Json::object(), true,
         "ASR processing failed: Unexpected ctc_logits shape [2, 7008], expected [1, T, V]"},
    };
    for (const auto& c : cases) {
        parakeet::CtcZhCnBundleOptions options;
        options.frameWinners = {{A}, {B}};
        options.rank2Logits = c.rank2;
        options.bundleParameters[c.bundle] = c.parameters;
        // Each case builds its own model set, so a change to one bundle never reaches the other
        // cases.
        const auto recognizer = manager(options);
        EXPECT_THAT([&] { recognizer.transcribe(std::vector<float>(100, 0.0f), std::nullopt); }, failsWith(c.expected))
            << c.bundle;
    }
}

TEST(CtcZhCnManagerLoadTest, LoadsFromAnEmptyCacheThroughTheRepositoryService) {
    testing::FakeRepositoryService service;
    parakeet::CtcZhCnBundleOptions options;
    // The leading 0s merge into one token, A follows, the blank separates, and id 4 comes last.
    // The same ids in the greedy test gave a leading mark with no space and an inner mark that
    // became a space.
    options.frameWinners = {{0}, {0}, {A}, {blank}, {4}};
    auto& repository = parakeet::publishCtcZhCnRepository(service, service.home().root() / "staging", options);

    std::vector<DownloadUtils::DownloadProgress> progress;
    // Collects log entries so the success message can be counted below.
    testing::LogCapture capture(testing::LogCapture::Streams::none);
    // Passing true selects the int8 encoder, as the bundle-name check below confirms. Progress
    // values are appended in the order they are reported.
    const auto recognizer = CtcZhCnManager::load(
        true, std::nullopt, [&](const DownloadUtils::DownloadProgress& value) { progress.push_back(value); });
    EXPECT_EQ(recognizer.maxAudioSamples(), 240000);
    EXPECT_EQ(recognizer.sampleRate(), 16000);
    EXPECT_EQ(recognizer.models().encoder.bundlePath().filename(), "Encoder-v2-int8.mlmodelc");
    EXPECT_EQ(recognizer.models().vocabulary, parakeet::zhCnTestVocabulary());
    EXPECT_EQ(recognizer.transcribe(std::vector<float>(32000, 0.0f), std::nullopt),
              "\xE4\xBD\xA0\xE5\xA5\xBD \xE6\x97\xA9\xE4\xB8\x8A");

    // Both encoders are fetched together, into the default cache folder.
    const fs::path folder = CtcZhCnManager::Models::defaultCacheDirectory();
    // The fp32 encoder is on disk even though int8 was requested, which shows that both are
    // downloaded.
    EXPECT_TRUE(fs::exists(folder / "Encoder-v1-fp32.mlmodelc" / "coremldata.bin"));
    EXPECT_TRUE(fs::exists(folder / "vocab.json"));
    EXPECT_FALSE(repository.fetchedFiles().empty());
    ASSERT_FALSE(progress.empty());
    // Progress must open in the listing phase and finish at exactly 1.0.
    EXPECT_EQ(progress.front().phase, DownloadUtils::DownloadPhase::listing());
    EXPECT_EQ(progress.back().fractionCompleted, 1.0);
    EXPECT_EQ(capture.entriesContaining("Successfully downloaded CTC zh-CN models").size(), 1u);

    // A second load finds everything present and asks the service nothing.
    service.server().clearRequests();
    // Passing false selects the fp32 encoder and no progress callback. A request count of zero
    // shows that only the cache was used.
    const auto fp32 = CtcZhCnManager::load(false, std::nullopt, {});
    EXPECT_EQ(fp32.models().encoder.bundlePath().filename(), "Encoder-v1-fp32.mlmodelc");
    EXPECT_EQ(service.server().requestCount(), 0u);
}

}  // namespace
}  // namespace tessaro::ctc_zh_cn_manager_tests
