/*
 * Tests the LS-EEND diarizer's metadata, state, input and model layers against small fake bundles
 * built by the test support helpers. Metadata is checked for its derived sizes, its JSON round
 * trip and a validate() that refuses each geometry whose buffers or work per second pass a fixed
 * limit, with a message naming the offending figure. State and input tests check deep copies,
 * reset, warmup counting and size checks, while model tests drive predict() through warmup, padded
 * outputs, broken outputs and bad configs. The last test loads a bundle through a fake repository
 * service, first downloading into an empty cache and then reusing it.
 */
#include "speech/Diarizer/LS-EEND/LSEENDModel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/foundation/Json.h"
#include "speech/Diarizer/LS-EEND/LSEENDError.h"
#include "speech/Diarizer/LS-EEND/LSEENDInput.h"
#include "speech/Diarizer/LS-EEND/LSEENDMetadata.h"
#include "speech/Diarizer/LS-EEND/LSEENDState.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/LogCapture.h"
#include "tests/support/diarizer/LSEENDModels.h"
#include "tests/support/repo/FakeRepositoryService.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using platform::foundation::DecodingError;
using testing::lseend::LSEENDModelOptions;
using testing::lseend::tinyMetadata;

// The larger dimensions of a real bundle, for the derived sizes.
LSEENDMetadata exampleMetadata() {
    // Starts from the tiny bundle and overrides only the dimensions that the derived sizes and
    // limits depend on, so the other fields keep the tiny values (8 mel bands, 8000 Hz, per the
    // expected messages below).
    LSEENDMetadata m = tinyMetadata();
    m.chunkSize = 10;
    m.subsampling = 10;
    m.contextSize = 7;
    m.winLength = 400;
    m.hopLength = 160;
    m.nUnits = 256;
    m.nHeads = 4;
    m.convDelay = 2;
    return m;
}

// Returns the caught LSEENDError so callers can inspect its kind and text; any other exception
// type passes through. When nothing is thrown it records a non-fatal failure and returns a
// placeholder error so the caller's checks still run.
template <typename Body>
LSEENDError lseendErrorOf(Body&& body) {
    try {
        body();
    } catch (const LSEENDError& error) {
        return error;
    }
    ADD_FAILURE() << "no LSEENDError thrown";
    return LSEENDError::notInitialized();
}

TEST(LSEENDMetadataTest, DerivedSizesOfARealBundle) {
    const LSEENDMetadata m = exampleMetadata();
    EXPECT_EQ(m.melFrames(), 105);  // 9 × 10 + 2 × 7 + 1
    // The expected 512 is the power of two above winLength 400.
    EXPECT_EQ(m.nFFT(), 512);
    // 256 units split over 4 heads gives 64.
    EXPECT_EQ(m.headDim(), 64);
    // The middle dimension follows nUnits (256).
    EXPECT_EQ(LSEENDState(m).cnnWindow.shape(), (std::vector<int64_t>{1, 256, 4}));
}

TEST(LSEENDMetadataTest, DecodesSnakeCaseAndFieldNamesAndEncodesFieldNames) {
    const LSEENDMetadata m = tinyMetadata();
    // The snake_case config and the camelCase encoding must both decode to the same metadata.
    EXPECT_EQ(LSEENDMetadata::decode(testing::lseend::snakeCaseConfig(m)), m);
    const std::string encoded = m.encode();
    EXPECT_NE(encoded.find("\"encNLayers\""), std::string::npos);
    // No underscore anywhere means encode() writes only the field names, never the snake_case
    // keys.
    EXPECT_EQ(encoded.find('_'), std::string::npos);
    EXPECT_EQ(LSEENDMetadata::decode(encoded), m);

    // Removing one key from an otherwise valid config shows the error names the field (convDelay),
    // not the JSON key that was missing.
    platform::foundation::Json missing = platform::foundation::readJson(testing::lseend::snakeCaseConfig(m));
    missing.erase("conv_delay");
    try {
        LSEENDMetadata::decode(missing.dump());
        FAIL() << "decoded without conv_delay";
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.kind(), DecodingError::Kind::keyNotFound);
        EXPECT_EQ(error.detail(), "convDelay");
    }
}

// Each case breaks one dimension of an otherwise valid tiny bundle; validate() must throw
// initializationFailed with the quoted text somewhere in its message, so partial texts such as
// "silence (hopLength" match by substring.
TEST(LSEENDMetadataTest, DimensionsOutOfBoundsNameTheField) {
    const struct {
        const char* field;
        void (*change)(LSEENDMetadata&);
    } cases[] = {
        {"chunkSize", [](LSEENDMetadata& m) { m.chunkSize = 0; }},
        {"subsampling", [](LSEENDMetadata& m) { m.subsampling = 0; }},
        {"hopLength", [](LSEENDMetadata& m) { m.hopLength = 0; }},
        {"winLength", [](LSEENDMetadata& m) { m.winLength = 0; }},
        {"nMels", [](LSEENDMetadata& m) { m.nMels = 0; }},
        {"nHeads", [](LSEENDMetadata& m) { m.nHeads = 0; }},
        {"maxSpeakers", [](LSEENDMetadata& m) { m.maxSpeakers = 0; }},
        {"nUnits", [](LSEENDMetadata& m) { m.nUnits = -1; }},
        {"encNLayers", [](LSEENDMetadata& m) { m.encNLayers = int64_t{1} << 40; }},
        {"decRetKv", [](LSEENDMetadata& m) {
             // Neither field is named decRetKv: the refusal names the state tensor whose size
             // these two together inflate.
             m.decNLayers = 5000;
             m.maxNspks = 5000;
         }},
        {"encConvCache", [](LSEENDMetadata& m) {  // 2^24 floats, held in rows padded from 1 to 16
             m.encNLayers = 1 << 12;
             m.convKernelSize = 1 << 12;
             m.nUnits = 1;
             m.nHeads = 1;
         }},
        {"winLength", [](LSEENDMetadata& m) { m.winLength = 1; }},  // an odd FFT size loses a frame per chunk
        {"silence (hopLength", [](LSEENDMetadata& m) { m.convDelay = 1 << 20; }},  // 40 × 2^21 samples
        {"features of the end-of-stream silence", [](LSEENDMetadata& m) {  // 2^21 frames of 8 bands
             m.hopLength = 1;
             m.convDelay = 1 << 20;
         }},
        {"filterbank (nMels × (nFFT of winLength", [](LSEENDMetadata& m) {  // 4096 × (2^19 + 1) floats
             m.winLength = 1 << 20;
             m.nMels = 4096;
         }},
        {"audio queue (2 × chunkSize × subsampling × hopLength)", [](LSEENDMetadata& m) {  // 2 × 8 × 2 × 2^20
             m.chunkSize = 8;
             m.hopLength = 1 << 20;
             m.winLength = 2;
         }},
    };
    // A fresh tiny bundle per case keeps each change isolated, so the message comes from that
    // change alone.
    for (const auto& c : cases) {
        LSEENDMetadata m = tinyMetadata();
        c.change(m);
        const LSEENDError error = lseendErrorOf([&] { m.validate(); });
        EXPECT_EQ(error.kind(), LSEENDError::Case::initializationFailed) << c.field;
        EXPECT_NE(std::string(error.what()).find(c.field), std::string::npos) << error.what();
    }
    // The unchanged tiny bundle must pass, so every refusal above comes from its change.
    EXPECT_NO_THROW(tinyMetadata().validate());
}

// Geometries at the edges of what the queues and a second of audio allow, each beside the same
// geometry one step past the edge. The figures per second are at the metadata's sample rate.
TEST(LSEENDMetadataTest, GeometriesWithinTheQueuesAndTheWorkPerSecondAreAcceptedAndTheRestRefused) {
    using Change = std::function<void(LSEENDMetadata&)>;
    // 16384 Hz, hop 1: (nFFT 256 + bands) × 16384 frames a second.
    const auto spectrogramOf = [](int64_t nMels) -> Change {
        // With hop 1 at 16384 Hz there are 16384 frames a second; nMels 256 gives (256 + 256) ×
        // 16384 = 8388608, exactly the limit and accepted, while 257 gives 513 × 16384 = 8404992
        // and is refused.
        return [nMels](LSEENDMetadata& m) {
            m.sampleRate = 16384;
            m.hopLength = 1;
            m.winLength = 256;
            m.nMels = nMels;
        };
    };
    // Steps of one frame of 8 samples at 8000 Hz: 1000 a second.
    const auto oneFrameStepsWith = [](int64_t hopLength, int64_t contextSize) -> Change {
        // With chunkSize and subsampling 1 there is one step per hop at 8000 Hz: hop 8 gives 1000
        // steps, hop 7 gives 8000 / 7 rounded up to 1143. Feature windows hold 2 × contextSize + 1
        // frames: context 523 gives 1047 × 8 × 1000 = 8376000, context 524 gives 1049 × 8 × 1000 =
        // 8392000, past 8388608.
        return [=](LSEENDMetadata& m) {
            m.chunkSize = 1;
            m.subsampling = 1;
            m.hopLength = hopLength;
            m.contextSize = contextSize;
        };
    };
    const struct {
        const char* name;
        Change change;
        const char* error;  // null: accepted
    } cases[] = {
        {"feature right context -2", [](LSEENDMetadata&) {}, nullptr},
        {"feature right context -4, whole context 1", [](LSEENDMetadata& m) { m.contextSize = 5; }, nullptr},
        {"feature right context -9", [](LSEENDMetadata& m) { m.contextSize = 0; }, nullptr},
        {"hop past half the FFT", [](LSEENDMetadata& m) { m.hopLength = 300; }, nullptr},
        {"hop at the FFT size", [](LSEENDMetadata& m) { m.hopLength = 512; }, nullptr},
        {"hop past the FFT",
         [](LSEENDMetadata& m) {
             // winLength 2 makes the FFT size 2, so hop 600 is outside 1...2, while hop 512 above
             // passes against the FFT size 512.
             m.hopLength = 600;
             m.winLength = 2;
         },
         "LS-EEND metadata field hopLength (600) must lie in 1...2, the FFT size of winLength 2"},
        {"spectrogram of 2^23 elements a second", spectrogramOf(256), nullptr},
        {"spectrogram past 2^23 elements a second", spectrogramOf(257),
         "LS-EEND metadata gives the spectrogram (nFFT + nMels per hopLength) 8404992 elements per second of audio, "
         "more than 8388608"},
        {"hop 1 of window 16384 at 16 kHz",
         [](LSEENDMetadata& m) {
             // Window 16384 gives nFFT 16384; (16384 + 8 bands) × 16000 frames = 262272000
             // elements a second.
             m.sampleRate = 16000;
             m.hopLength = 1;
             m.winLength = 16384;
         },
         "LS-EEND metadata gives the spectrogram (nFFT + nMels per hopLength) 262272000 elements per second of "
         "audio, more than 8388608"},
        {"1000 steps a second", oneFrameStepsWith(8, 7), nullptr},
        {"1143 steps a second", oneFrameStepsWith(7, 7),
         "LS-EEND metadata gives the model (a step per hopLength × subsampling × chunkSize) 1143 steps per second "
         "of audio, more than 1000"},
        {"feature windows of 1047 × 8 elements, 1000 a second", oneFrameStepsWith(8, 523), nullptr},
        {"feature windows of 1049 × 8 elements, 1000 a second", oneFrameStepsWith(8, 524),
         "LS-EEND metadata gives the feature windows (melFrames × nMels per step) 8392000 elements per second of "
         "audio, more than 8388608"},
        // 128 × (contextSize + 2 × 10) + 256 samples of silence at 8000 Hz.
        {"a minute of end-of-stream silence",
         [](LSEENDMetadata& m) {
             // With nFFT 512: 128 × (3728 + 2 × 10) + 256 = 480000, exactly a minute at 8000 Hz;
             // context 3729 adds one hop, 480128.
             m.hopLength = 128;
             m.contextSize = 3728;
         },
         nullptr},
        {"a minute and 128 samples of end-of-stream silence",
         [](LSEENDMetadata& m) {
             m.hopLength = 128;
             m.contextSize = 3729;
         },
         "LS-EEND metadata gives the end-of-stream silence (hopLength × (contextSize + convDelay × subsampling) + "
         "nFFT / 2) 480128 samples, more than 480000, 60 seconds of audio at sampleRate 8000"},
        // Chunks of 10 × 10 frames of hop 160: the end of a stream may pad up to a chunk.
        {"chunks of a minute", [](LSEENDMetadata& m) { m.chunkSize = 300; }, nullptr},
        {"chunks of a minute and 1600 samples", [](LSEENDMetadata& m) { m.chunkSize = 301; },
         "LS-EEND metadata gives the audio chunk (hopLength × subsampling × chunkSize) 481600 samples, more than "
         "480000, 60 seconds of audio at sampleRate 8000"},
        {"a million samples of silence at 1 Hz",
         [](LSEENDMetadata& m) {
             // At 1 Hz the limit is 60 samples; nFFT 16384 gives 1 × (1036239 + 20) + 8192 =
             // 1044451. The chunk of 1 × 10 × 10 = 100 samples is over 60 too, yet the expected
             // text is the silence one, so that check is the one reported.
             m.sampleRate = 1;
             m.hopLength = 1;
             m.winLength = 16000;
             m.contextSize = 1036239;
         },
         "LS-EEND metadata gives the end-of-stream silence (hopLength × (contextSize + convDelay × subsampling) + "
         "nFFT / 2) 1044451 samples, more than 60, 60 seconds of audio at sampleRate 1"},
        {"3276 speakers of 5 frames a second", [](LSEENDMetadata& m) { m.maxSpeakers = 3276; }, nullptr},
        {"3277 speakers of 5 frames a second", [](LSEENDMetadata& m) { m.maxSpeakers = 3277; },
         "LS-EEND metadata gives the speaker probabilities (maxSpeakers per hopLength × subsampling) 16385 values "
         "per second of audio, more than 16384"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // These cases start from the realistic geometry, so a single change moves one figure past
        // its edge; the speaker cases run at 8000 / (160 × 10) = 5 frames a second, and 3277 × 5 =
        // 16385 passes 16384.
        LSEENDMetadata m = exampleMetadata();
        c.change(m);
        if (!c.error) {
            EXPECT_NO_THROW(m.validate());
            continue;
        }
        const LSEENDError error = lseendErrorOf([&] { m.validate(); });
        EXPECT_EQ(error.kind(), LSEENDError::Case::initializationFailed);
        // The whole message is compared, computed figures included, so any change in wording or
        // arithmetic fails here.
        EXPECT_STREQ(error.what(), c.error);
    }
}

TEST(LSEENDStateTest, CopySharesNoStorageAndResetZeroes) {
    LSEENDState state(tinyMetadata());
    state.encRetKv.fill(3.0);
    state.decRetScale.fill(5.0);
    // The copy must own its storage: the later fill of the original must not reach it, which the
    // differing data pointers also show.
    LSEENDState copy = state.copy();
    state.encRetKv.fill(7.0);
    EXPECT_EQ(copy.encRetKv.value(0), 3.0);
    EXPECT_EQ(copy.decRetScale.value(0), 5.0);
    EXPECT_NE(copy.encRetKv.dataPointer(), state.encRetKv.dataPointer());

    copy.reset();
    // An ASSERT inside the lambda only returns from the lambda, so a non-zero value stops checking
    // that tensor but not the others.
    copy.forEachTensor([](const char* name, const platform::ml::MultiArray& tensor) {
        for (int64_t i = 0; i < tensor.count(); ++i) ASSERT_EQ(tensor.value(i), 0.0) << name;
    });
    // Resetting the copy leaves the original's values untouched.
    EXPECT_EQ(state.encRetKv.value(0), 7.0);
}

TEST(LSEENDInputTest, MaskCountsWarmupAndSizesAreChecked) {
    LSEENDMetadata m = tinyMetadata();
    // The mask must hold chunkSize entries, so five here.
    m.chunkSize = 5;
    LSEENDInput input(m);
    const std::vector<float> features(static_cast<size_t>(m.melFrames() * m.nMels), 0.5f);
    // Two zero entries, one of them -0.0, give two warmup frames.
    input.loadInputs(features, std::vector<float>{0, -0.0f, 1, 1, 1});
    EXPECT_EQ(input.warmupFrames, 2);
    // An explicit warmup count of 0 overrides what the mask would give.
    input.loadInputs(features, std::vector<float>{0, 0, 1, 1, 1}, 0);
    EXPECT_EQ(input.warmupFrames, 0);

    const LSEENDError error = lseendErrorOf([&] { input.loadInputs(features, std::vector<float>{1, 1}); });
    EXPECT_EQ(error.kind(), LSEENDError::Case::invalidInputSize);
    // The message gives the passed mask length first and chunkSize second.
    EXPECT_STREQ(error.what(), "Input size mismatch: new=2 expected=5");

    // Model outputs such as probs are not input features, while dec_kv hands out the state tensor
    // itself, not a copy.
    EXPECT_FALSE(input.featureValue("probs").has_value());
    EXPECT_TRUE(input.featureValue("dec_kv")->multiArrayValue()->isSameObject(input.state.decRetKv));
    EXPECT_EQ(input.featureNames().size(), 8u);
}

class LSEENDModelTest : public ::testing::Test {
protected:
    testing::TemporaryHome home_;
};

TEST_F(LSEENDModelTest, WarmupOfAWholeChunkReplacesTheStateAndReturnsNothing) {
    const auto model = testing::lseend::loadLSEENDModel(home_.root());
    EXPECT_EQ(model->metadata(), tinyMetadata());
    LSEENDInput input(model->metadata());
    const platform::ml::MultiArray before = input.state.encRetScale;
    // Marking the whole chunk as warmup leaves no rows to return, yet the model still runs and its
    // new state replaces the input's tensors.
    input.warmupFrames = model->metadata().chunkSize;
    EXPECT_TRUE(model->predict(input).empty());
    EXPECT_FALSE(input.state.encRetScale.isSameObject(before));
    EXPECT_EQ(input.state.encRetScale.value(0), 1.0);

    // Only output row 1 hears speech (the model reads feature frame contextSize + (t − convDelay) ×
    // subsampling = 2 for row t = 1, loud in the low bands): the counted rows start there.
    const LSEENDMetadata& m = model->metadata();
    std::vector<float> features(static_cast<size_t>(m.melFrames() * m.nMels), 0.0f);
    // Sets the lower half of the bands of feature frame 2 (index 2 × nMels + band) to 5.0, leaving
    // everything else silent.
    for (int64_t band = 0; band < m.nMels / 2; ++band) features[static_cast<size_t>(2 * m.nMels + band)] = 5.0f;
    // Four mask entries match the tiny chunkSize; a warmup of 1 drops row 0, so the remaining 3
    // rows of 2 speakers give 6 values, the first being row 1's first speaker.
    input.loadInputs(features, std::vector<float>{0, 1, 1, 1}, 1);
    const std::vector<float> probs = model->predict(input);
    EXPECT_EQ(probs, (std::vector<float>{testing::lseend::activeProbability, testing::lseend::silentProbability,
                                         testing::lseend::silentProbability, testing::lseend::silentProbability,
                                         testing::lseend::silentProbability, testing::lseend::silentProbability}));
    EXPECT_EQ(input.state.decRetKv.value(0), 2.0);
}

TEST_F(LSEENDModelTest, PaddedRowsAreReadAtTheirStride) {
    LSEENDModelOptions options;
    // Rows padded to 16 floats must be read at that stride rather than packed.
    options.probsRowStride = 16;
    const auto model = testing::lseend::loadLSEENDModel(home_.root(), options);
    LSEENDInput input(model->metadata());
    const std::vector<float> probs = model->predict(input);
    // No warmup: all 4 rows of 2 speakers, 8 values.
    ASSERT_EQ(probs.size(), 8u);
    for (const float p : probs) EXPECT_EQ(p, testing::lseend::silentProbability);
}

TEST_F(LSEENDModelTest, BrokenBundlesAndOutputsFailWithTheirTexts) {
    using Options = LSEENDModelOptions;
    const auto withOptions = [](auto change) {
        Options options;
        change(options);
        return options;
    };
    const struct {
        const char* name;
        Options options;
        LSEENDError::Case kind;
        std::string text;
    } cases[] = {
        {"missing output", withOptions([](Options& o) { o.droppedOutputs = {"cnn_window_new"}; }),
         LSEENDError::Case::inferenceFailed, "Failed to extract predictions from CoreML model."},
        {"innermost stride", withOptions([](Options& o) { o.probsInnermostStride = 2; }),
         LSEENDError::Case::inferenceFailed,
         "Probs innermost stride must be 1. CoreML model produced strides: [16, 4, 2]."},
        {"too few rows", withOptions([](Options& o) { o.probsShape = {1, 3, 2}; }), LSEENDError::Case::inferenceFailed,
         "Probs of shape [1, 3, 2] hold fewer than 4 rows of 2 32-bit float speaker columns."},
        {"too few columns", withOptions([](Options& o) { o.probsShape = {1, 4, 1}; }),
         LSEENDError::Case::inferenceFailed,
         "Probs of shape [1, 4, 1] hold fewer than 4 rows of 2 32-bit float speaker columns."},
    };
    // Each case gets its own directory under the temporary home so the bundles do not overwrite
    // each other.
    for (const auto& c : cases) {
        const auto model = testing::lseend::loadLSEENDModel(home_.root() / c.name, c.options);
        LSEENDInput input(model->metadata());
        const platform::ml::MultiArray before = input.state.encRetKv;
        const LSEENDError error = lseendErrorOf([&] { model->predict(input); });
        EXPECT_EQ(error.kind(), c.kind) << c.name;
        EXPECT_EQ(error.what(), c.text) << c.name;
        // The state is replaced once every output is there, even when the read-out fails.
        EXPECT_EQ(input.state.encRetKv.isSameObject(before), c.options.droppedOutputs.size() > 0) << c.name;
    }
}

TEST_F(LSEENDModelTest, MetadataProblemsFailTheLoad) {
    LSEENDModelOptions noConfig;
    noConfig.hasConfig = false;
    // A bundle with no config fails with this text before any decoding.
    EXPECT_STREQ(lseendErrorOf([&] { testing::lseend::loadLSEENDModel(home_.root() / "a", noConfig); }).what(),
                 "No `config` found in model metadata");

    LSEENDModelOptions notJson;
    notJson.config = "chunk_size: 4";
    // Text that is not JSON fails in the JSON reader, not as an LSEENDError.
    EXPECT_THROW(testing::lseend::loadLSEENDModel(home_.root() / "b", notJson), platform::foundation::JsonError);

    LSEENDModelOptions lacking;
    lacking.config = R"({"chunk_size": 4})";
    // Valid JSON lacking the other fields fails in decoding.
    EXPECT_THROW(testing::lseend::loadLSEENDModel(home_.root() / "c", lacking), DecodingError);

    LSEENDModelOptions zeroHeads;
    zeroHeads.metadata.nHeads = 0;
    // Decodable metadata with zero heads is refused by validation during the load.
    const LSEENDError error = lseendErrorOf([&] { testing::lseend::loadLSEENDModel(home_.root() / "d", zeroHeads); });
    EXPECT_EQ(error.kind(), LSEENDError::Case::initializationFailed);
    EXPECT_NE(std::string(error.what()).find("nHeads"), std::string::npos);

    LSEENDModelOptions failing;
    failing.failPrediction = "boom";
    // A prediction failure is not found at load time; only predict() throws, with no exception
    // type fixed here.
    const auto model = testing::lseend::loadLSEENDModel(home_.root() / "e", failing);
    LSEENDInput input(model->metadata());
    EXPECT_ANY_THROW(model->predict(input));
}

TEST(LSEENDModelLoadingTest, DownloadsIntoAnEmptyCacheThenLoadsWithoutARequest) {
    testing::FakeRepositoryService service;
    const auto variant = ModelNames::LSEEND::Variant(ModelNames::LSEEND::Variant::dihard3);
    const auto step = ModelNames::LSEEND::StepSize(ModelNames::LSEEND::StepSize::step200ms);
    testing::FakeRepository& repository =
        testing::lseend::publishLSEENDRepository(service, service.home().root() / "staging", variant, step);
    const fs::path cache = service.modelsDirectory();
    // The cache path nests the repository folder above the variant and step folders of the
    // compiled model.
    const fs::path location = cache / "ls-eend/dih3/optimized/dih3/200ms/ls_eend_dih3_200ms.mlmodelc";

    testing::LogCapture logs;
    // The cache starts empty, so this load must download and log the miss exactly once.
    const auto model = LSEENDModel::loadFromHuggingFace(variant, step, cache, platform::ml::ComputeUnits::cpuOnly);
    EXPECT_EQ(model->metadata(), tinyMetadata());
    EXPECT_TRUE(fs::exists(location / "coremldata.bin"));
    EXPECT_EQ(logs.entriesContaining("Models not found in cache at " + location.string() +
                                     "; downloading optimized/dih3/200ms/ls_eend_dih3_200ms.mlmodelc\u2026")
                  .size(),
              1u);
    EXPECT_FALSE(repository.fetchedFiles().empty());

    // The request count taken after the first load lets the second load be checked for making no
    // request at all.
    const size_t requests = service.server().requestCount();
    // A fresh capture holds only the second load's entries, so any cache-miss log there would mean
    // it downloaded again.
    testing::LogCapture quiet;
    EXPECT_NO_THROW(LSEENDModel::loadFromHuggingFace(variant, step, cache, platform::ml::ComputeUnits::cpuOnly));
    EXPECT_EQ(service.server().requestCount(), requests);
    EXPECT_TRUE(quiet.entriesContaining("Models not found").empty());
}

}  // namespace
}  // namespace tessaro
