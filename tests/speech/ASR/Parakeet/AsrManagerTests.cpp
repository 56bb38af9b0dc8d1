/*
 * Drives AsrManager end to end against SyntheticBackend, using Parakeet model sets written into a
 * temporary home whose scripted audio makes the joint emit chosen tokens at chosen frames. Before
 * each test the fixture installs the backend and clears its recordings. It writes and opens an
 * int8 model set per version and reads recorded model calls to check what the preprocessor,
 * encoder and joint were given. Each transcription uses a TdtDecoderState sized to the manager's
 * decoder layers, reset between runs so each starts fresh. The tests cover input forms, window
 * padding, version differences, encoder wiring, failures, cleanup, cloning and progress reporting.
 */
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/audio/AudioFormat.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"
#include "tests/support/ExpectErrorCase.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/Waiting.h"
#include "tests/support/audio/AudioFixtures.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/parakeet/ParakeetBundles.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
namespace parakeet = testing::parakeet;
using testing::LogCapture;
using testing::SyntheticBackend;
using testing::TemporaryHome;

// "hello" at frame 2 for one frame, "world" at frame 5 for two frames.
const std::vector<parakeet::ScriptedToken> helloWorld = {{2, 10, 1}, {5, 11, 2}};

using testing::failsWith;

class AsrManagerTest : public ::testing::Test {
protected:
    // Clearing the recordings keeps calls from an earlier test out of the counts and maxima read
    // below.
    void SetUp() override { SyntheticBackend::install().clearRecordedCalls(); }

    fs::path folderFor(AsrModelVersion version) { return home.root() / "models" / version.name(); }

    // Writes the bundles for the version into its own folder, then opens them as a model set. The
    // options can record calls, drop outputs, change the encoder length, lay out the encoder
    // time-major or rename encoder inputs.
    AsrModels modelSet(AsrModelVersion version, const parakeet::BundleOptions& options = {}) {
        parakeet::writeParakeetModelSet(folderFor(version), version, ParakeetEncoderPrecision::int8, options);
        return parakeet::openParakeetModelSet(folderFor(version), version);
    }

    // Builds a ready manager from the default config and a freshly written model set.
    std::shared_ptr<AsrManager> loadedManager(AsrModelVersion version, const parakeet::BundleOptions& options = {}) {
        return AsrManager::create(ASRConfig::defaultConfig(), modelSet(version, options));
    }

    // The window frames the joint evaluated, read from the frame index the encoder carries.
    static int lastEvaluatedFrame() {
        // Stays -1 when the joint was never called or did not record.
        int last = -1;
        for (const auto& call : SyntheticBackend::install().recordedCalls("JointDecision")) {
            const auto step = call.inputs.featureValue("encoder_step")->multiArrayValue();
            last = std::max(last, static_cast<int>(step->value({0, 1, 0})));
        }
        return last;
    }

    // Frames last 0.08 s, so hello spans 0.16 to 0.24 s and world, two frames from frame 5, spans
    // 0.40 to 0.56 s. Tokens keep a leading blank from the word mark, and the overall confidence
    // is the mean of the two token probabilities. No metrics or CTC terms are set on this path.
    static void expectHelloWorld(const ASRResult& result) {
        EXPECT_EQ(result.text, "hello world");
        ASSERT_TRUE(result.tokenTimings.has_value());
        ASSERT_EQ(result.tokenTimings->size(), 2u);
        const auto& hello = (*result.tokenTimings)[0];
        const auto& world = (*result.tokenTimings)[1];
        EXPECT_EQ(hello.token, " hello");
        EXPECT_EQ(hello.tokenId, 10);
        EXPECT_DOUBLE_EQ(hello.startTime, 2 * 0.08);
        EXPECT_DOUBLE_EQ(hello.endTime, 2 * 0.08 + 0.08);
        EXPECT_FLOAT_EQ(hello.confidence, parakeet::jointProbability(1));
        EXPECT_EQ(world.token, " world");
        EXPECT_DOUBLE_EQ(world.startTime, 5 * 0.08);
        EXPECT_DOUBLE_EQ(world.endTime, 5 * 0.08 + 2 * 0.08);
        EXPECT_FLOAT_EQ(result.confidence, (parakeet::jointProbability(1) + parakeet::jointProbability(2)) / 2);
        EXPECT_FALSE(result.performanceMetrics.has_value());
        EXPECT_FALSE(result.ctcDetectedTerms.has_value());
        EXPECT_GE(result.processingTime, 0.0);
    }

    TemporaryHome home;
};

// 48000 samples at 16 kHz last 3.0 s. The same audio given as a sample vector, a PCM buffer and a
// 16-bit WAV file must yield the same two tokens and timings.
TEST_F(AsrManagerTest, TranscribesSamplesBuffersAndFiles) {
    auto manager = loadedManager(AsrModelVersion::v2);
    const auto samples = parakeet::scriptedAudio(48000, helloWorld);

    auto state = TdtDecoderState::make(2);
    const ASRResult fromSamples = manager->transcribe(samples, state);
    expectHelloWorld(fromSamples);
    EXPECT_DOUBLE_EQ(fromSamples.duration, 3.0);

    const auto format = *platform::audio::AudioFormat::standard(16000, 1);
    auto buffer = testing::makePCMBuffer(format, {samples});
    // Reset so each input form starts from a fresh decoder state.
    state.reset();
    expectHelloWorld(manager->transcribe(buffer, state));

    const fs::path wav = home.root() / "hello.wav";
    testing::writeWavFile(wav, samples, 16000, 1, testing::WavEncoding::pcm16);
    state.reset();
    expectHelloWorld(manager->transcribe(wav, state));
}

// 4799 samples fall one short of 0.3 s at 16 kHz and are refused. Otherwise the preprocessor
// always gets a fixed 240000-sample signal and a length padded up to whole 1280-sample frames when
// that fits. So 16001 samples need 13 frames and it is told 16640, but 239500 needs 188 frames
// whose 240640 samples exceed the signal, so it is told 239500. The duration stays the unpadded
// length, 16001 / 16000 = 1.0000625 s.
TEST_F(AsrManagerTest, MinimumLengthAndWindowEdges) {
    parakeet::BundleOptions recording;
    recording.bundleParameters = {{"Preprocessor.mlmodelc", {{"record", true}}},
                                  {"JointDecision.mlmodelc", {{"record", true}}}};
    auto manager = loadedManager(AsrModelVersion::v2, recording);
    auto state = TdtDecoderState::make(2);
    EXPECT_THAT([&] { manager->transcribe(std::vector<float>(4799, 0.0f), state); },
                failsWith("Invalid audio data provided. Must be at least 300ms of 16kHz audio."));

    const struct {
        size_t samples;
        int64_t audioLength;  // what the preprocessor is told
        int framesTold;       // what the decoder is told
        double duration;
    } cases[] = {
        {4800, 5120, 4, 0.3},
        {16001, 16640, 13, 1.0000625},    // padded to 13 whole frames
        {239500, 239500, 188, 14.96875},  // 240640 would not fit the window
        {240000, 240000, 188, 15.0},
    };
    for (const auto& c : cases) {
        // Cleared per case so the single preprocessor call and the joint frames belong to this
        // length only.
        SyntheticBackend::install().clearRecordedCalls();
        state.reset();
        const ASRResult result = manager->transcribe(std::vector<float>(c.samples, 0.0f), state);
        EXPECT_DOUBLE_EQ(result.duration, c.duration) << c.samples;
        const auto calls = SyntheticBackend::install().recordedCalls("Preprocessor");
        ASSERT_EQ(calls.size(), 1u);
        const auto signal = calls[0].inputs.featureValue("audio_signal")->multiArrayValue();
        EXPECT_EQ(signal->shape(), (std::vector<int64_t>{1, 240000}));
        EXPECT_EQ(calls[0].inputs.featureValue("audio_length")->multiArrayValue()->value(0), c.audioLength);
        // The final flush of a window of L frames reaches frame L, the window's last frame at most.
        EXPECT_EQ(lastEvaluatedFrame(), std::min(c.framesTold, 187)) << c.samples;
    }
}

// Covers each TDT version with both encoder output layouts. The decoder layer count comes from the
// version and sizes the decoder state.
TEST_F(AsrManagerTest, EveryVersionDecodesWithItsBlankAndWidth) {
    const AsrModelVersion versions[] = {AsrModelVersion::v2, AsrModelVersion::v3, AsrModelVersion::tdtCtc110m,
                                        AsrModelVersion::tdtJa};
    for (const auto version : versions) {
        for (const bool timeMajor : {false, true}) {
            parakeet::BundleOptions options;
            options.timeMajorEncoder = timeMajor;
            auto manager = loadedManager(version, options);
            EXPECT_EQ(manager->decoderLayerCount(), version.decoderLayers());
            auto state = TdtDecoderState::make(manager->decoderLayerCount());
            // The blank of another version would come out as a token of its own.
            expectHelloWorld(manager->transcribe(parakeet::scriptedAudio(48000, helloWorld), state));
        }
    }
}

// Versions without script filtering still transcribe normally with a language hint and log exactly
// one line per call saying why the hint is dropped; tdtJa gets its own wording.
TEST_F(AsrManagerTest, LanguageHintIsIgnoredWhereNoScriptFilterApplies) {
    const struct {
        AsrModelVersion version;
        const char* line;
    } cases[] = {
        {AsrModelVersion::v2,
         "Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded model is v2."},
        {AsrModelVersion::tdtCtc110m,
         "Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded model is tdtCtc110m."},
        {AsrModelVersion::tdtJa,
         "Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports Latin/Cyrillic only; Japanese "
         "output is always kept."},
    };
    for (const auto& c : cases) {
        auto manager = loadedManager(c.version);
        auto state = TdtDecoderState::make(manager->decoderLayerCount());
        LogCapture capture;
        expectHelloWorld(manager->transcribe(parakeet::scriptedAudio(48000, helloWorld), state, Language::english));
        EXPECT_EQ(capture.entriesContaining(c.line).size(), 1u) << c.line;
    }
}

// The v2 bundles are relabelled ctcZhCn, so the refusal comes from the version alone. It fails
// both with and without a language hint.
TEST_F(AsrManagerTest, CtcOnlyVersionIsRefusedAtDecoding) {
    AsrModels models = modelSet(AsrModelVersion::v2);
    models.version = AsrModelVersion::ctcZhCn;
    auto manager = AsrManager::create(ASRConfig::defaultConfig(), models);
    auto state = TdtDecoderState::make(2);
    for (const auto language : {std::optional<Language>{}, std::optional<Language>{Language::english}}) {
        EXPECT_THAT([&] { manager->transcribe(std::vector<float>(16000, 0.0f), state, language); },
                    failsWith("ASR processing failed: CTC-only model .ctcZhCn does not support TDT decoding. Use "
                              "CtcZhCnManager instead."));
    }
}

// The encoder receives exactly the inputs its bundle declares. A declared name the preprocessor
// does not output is taken from the preprocessor's inputs, so audio_length arrives as 16640, the
// 16000 samples padded to 13 frames. A name found in neither place fails, and the message lists
// both sets.
TEST_F(AsrManagerTest, EncoderInputsMatchedByName) {
    auto state = TdtDecoderState::make(2);
    const auto samples = parakeet::scriptedAudio(16000, helloWorld);
    const auto record = std::map<std::string, platform::foundation::Json>{{"Encoder.mlmodelc", {{"record", true}}}};

    // Exactly the preprocessor's outputs, then one more name taken from the preprocessor's input.
    for (const auto& names : {std::vector<std::string>{"mel", "mel_length"},
                              std::vector<std::string>{"mel", "mel_length", "audio_length"}}) {
        SyntheticBackend::install().clearRecordedCalls();
        parakeet::BundleOptions options;
        options.encoderInputs = names;
        options.bundleParameters = record;
        auto manager = loadedManager(AsrModelVersion::v2, options);
        state.reset();
        EXPECT_EQ(manager->transcribe(samples, state).text, "hello world");
        const auto calls = SyntheticBackend::install().recordedCalls("Encoder");
        ASSERT_EQ(calls.size(), 1u);
        auto received = calls[0].inputs.featureNames();
        std::sort(received.begin(), received.end());
        auto expected = names;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(received, expected);
        if (names.size() == 3) {
            EXPECT_EQ(calls[0].inputs.featureValue("audio_length")->multiArrayValue()->value(0), 16640);
        }
    }

    parakeet::BundleOptions unknownName;
    unknownName.encoderInputs = std::vector<std::string>{"mel", "features"};
    auto missing = loadedManager(AsrModelVersion::v2, unknownName);
    state.reset();
    EXPECT_THAT(
        [&] { missing->transcribe(samples, state); },
        failsWith("ASR processing failed: Missing required encoder input: features. Available inputs: mel, mel_length, "
                  "fallback inputs: audio_length, audio_signal"));
}

// A missing encoder output fails the run, as does an encoder length that is empty, NaN, infinite,
// 2147483648 or -3e9. For tdtCtc110m the faults are set on the Preprocessor bundle, which supplies
// the encoder output for that version, while the v2 cases alter the Encoder bundle.
TEST_F(AsrManagerTest, MissingOrInvalidEncoderOutputs) {
    using Json = platform::foundation::Json;
    const std::string invalidLength = "ASR processing failed: Invalid encoder output length";
    const struct {
        AsrModelVersion version;
        const char* bundle;
        Json parameters;
        std::string message;
    } cases[] = {
        {AsrModelVersion::tdtCtc110m, "Preprocessor.mlmodelc", {{"dropOutputs", {"encoder"}}},
         "ASR processing failed: Invalid encoder output"},
        {AsrModelVersion::v2, "Encoder.mlmodelc", {{"dropOutputs", {"encoder_length"}}}, invalidLength},
        // The length is the bundle's own figure: nothing that cannot be a frame count gets through.
        {AsrModelVersion::v2, "Encoder.mlmodelc", {{"encoderLength", Json::array()}}, invalidLength},
        {AsrModelVersion::v2, "Encoder.mlmodelc", {{"encoderLength", {"nan"}}}, invalidLength},
        {AsrModelVersion::v2, "Encoder.mlmodelc", {{"encoderLength", {"inf"}}}, invalidLength},
        {AsrModelVersion::v2, "Encoder.mlmodelc", {{"encoderLength", {"2147483648"}}}, invalidLength},
        {AsrModelVersion::v2, "Encoder.mlmodelc", {{"encoderLength", {"-3e9"}}}, invalidLength},
        {AsrModelVersion::tdtCtc110m, "Preprocessor.mlmodelc", {{"encoderLength", {"nan"}}}, invalidLength},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parameters.dump());
        parakeet::BundleOptions options;
        // Only the named bundle gets the faulty parameters; the others are written normally.
        options.bundleParameters[c.bundle] = c.parameters;
        auto manager = loadedManager(c.version, options);
        auto state = TdtDecoderState::make(manager->decoderLayerCount());
        EXPECT_THAT([&] { manager->transcribe(std::vector<float>(16000, 0.0f), state); }, failsWith(c.message));
    }
}

// A manager created without models reports unavailable, two decoder layers and no clone, and
// refuses samples and buffers alike. After loadModels it is available. cleanup logs once and drops
// the models and availability but keeps the vocabulary, so id 10 still reads as the word-marked
// hello. Loading the same set again restores transcription.
TEST_F(AsrManagerTest, UnavailableCleanupAndReload) {
    auto manager = AsrManager::create();
    EXPECT_FALSE(manager->isAvailable());
    EXPECT_EQ(manager->decoderLayerCount(), 2);
    EXPECT_EQ(manager->makeWorkerClone(), nullptr);
    auto state = TdtDecoderState::make(2);
    const auto samples = parakeet::scriptedAudio(16000, helloWorld);
    const std::string notInitialized = "AsrManager not initialized. Call initialize() first.";
    EXPECT_THAT([&] { manager->transcribe(samples, state); }, failsWith(notInitialized));
    auto buffer = testing::makePCMBuffer(*platform::audio::AudioFormat::standard(16000, 1), {samples});
    EXPECT_THAT([&] { manager->transcribe(buffer, state); }, failsWith(notInitialized));

    const AsrModels models = modelSet(AsrModelVersion::v2);
    manager->loadModels(models);
    EXPECT_TRUE(manager->isAvailable());

    LogCapture capture;
    manager->cleanup();
    EXPECT_EQ(capture.entriesContaining("AsrManager resources cleaned up").size(), 1u);
    EXPECT_FALSE(manager->isAvailable());
    EXPECT_FALSE(manager->asrModels().has_value());
    EXPECT_EQ(manager->vocabulary().at(10), "\xE2\x96\x81hello");
    EXPECT_THAT([&] { manager->transcribe(samples, state); }, failsWith(notInitialized));

    manager->loadModels(models);
    state.reset();
    EXPECT_EQ(manager->transcribe(samples, state).text, "hello world");
}

TEST_F(AsrManagerTest, WorkerCloneSharesTheModels) {
    auto manager = loadedManager(AsrModelVersion::v2);
    // The clone is a separate manager holding the same model objects and an equal vocabulary. It
    // transcribes on its own with a fresh decoder state.
    auto clone = manager->makeWorkerClone();
    ASSERT_NE(clone, nullptr);
    ASSERT_NE(clone, manager);
    EXPECT_TRUE(clone->preprocessorModel()->isSameObject(*manager->preprocessorModel()));
    EXPECT_TRUE(clone->encoderModel()->isSameObject(*manager->encoderModel()));
    EXPECT_TRUE(clone->decoderModel()->isSameObject(*manager->decoderModel()));
    EXPECT_TRUE(clone->jointModel()->isSameObject(*manager->jointModel()));
    EXPECT_EQ(clone->vocabulary(), manager->vocabulary());
    auto state = TdtDecoderState::make(2);
    EXPECT_EQ(clone->transcribe(parakeet::scriptedAudio(16000, helloWorld), state).text, "hello world");
}

// 240000 samples fit a single window and add nothing to the stream. 240001 samples need chunking,
// so the stream gets 0.0, then 238080 of the 240001 samples as a fraction, then 1.0.
TEST_F(AsrManagerTest, OnlyChunkedAudioUsesTheProgressSession) {
    auto manager = loadedManager(AsrModelVersion::v2);
    auto stream = manager->transcriptionProgressStream();
    auto state = TdtDecoderState::make(2);
    manager->transcribe(std::vector<float>(240000, 0.0f), state);
    manager->transcribe(std::vector<float>(240001, 0.0f), state);
    // One window leaves the session alone; the chunked run reports and then finishes it.
    EXPECT_EQ(testing::readAll(stream), (std::vector<double>{0.0, 238080.0 / 240001.0, 1.0}));
}

}  // namespace
}  // namespace tessaro
