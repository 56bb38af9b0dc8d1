/*
 * Tests windowed decoding of codebook frames into audio, using a synthetic model that records each
 * call's tokens input. The codec, built for 2 codebooks and 1024 samples per frame, slides a
 * window of the model's declared length over the frames. When earlier frames are fed as context,
 * the stride is shorter than the window, and positions past either end are clamped to the first or
 * last frame. The synthetic audio repeats codebook 0's code across each frame, so expectFrameAudio
 * checks every output frame against its index, and windows() lists what each call received. Frame
 * rows are validated before any prediction, and the model's audio output is checked for presence
 * and finiteness.
 */
#include "speech/TTS/Magpie/Pipeline/Synthesize/MagpieNanocodec.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/Model.h"
#include "speech/TTS/Magpie/MagpieError.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/ml/ModelBundleBuilder.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/tts/MagpieModels.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;


// Samples the codec emits per frame; decoded audio is the frame count × 1024, so 100 frames give
// 102400.
constexpr int codecSamples = 1024;

class MagpieNanocodecTest : public ::testing::Test {
protected:
    // The backend is shared, so recorded calls are cleared before each test; windows() then sees
    // only this test's predictions.
    void SetUp() override { testing::SyntheticBackend::install().clearRecordedCalls(); }

    // A recording nanocodec of 2 codebooks declaring the window (0: no shape).
    MagpieNanocodec codec(int window, platform::foundation::Json extra = platform::foundation::Json::object()) {
        testing::tts::MagpieBundleOptions options;
        // A window of 0 leaves the tokens input without a declared shape, which the codec treats
        // as blocks of 256.
        options.nanocodecWindow = window;
        extra["record"] = true;
        options.bundleParameters["nanocodec_decoder_v3.mlmodelc"] = extra;
        // Each window gets its own folder, so bundles built for different windows in one test do
        // not overwrite each other.
        const fs::path folder = home_.temporary() / ("codec" + std::to_string(window));
        testing::tts::writeMagpieBundles(folder, {"nanocodec_decoder_v3.mlmodelc"}, options);
        return MagpieNanocodec(platform::ml::Model::load(folder / "nanocodec_decoder_v3.mlmodelc"), 2, codecSamples);
    }
    // Codebook 0 holds the frame index (the codec's audio repeats it), codebook 1 a constant.
    static std::vector<std::vector<int32_t>> frames(int count) {
        std::vector<std::vector<int32_t>> rows(2);
        for (int k = 0; k < count; ++k) {
            rows[0].push_back(k);
            rows[1].push_back(7);
        }
        return rows;
    }
    // Codebook 0's codes in each recorded call's window.
    static std::vector<std::vector<int32_t>> windows() {
        std::vector<std::vector<int32_t>> result;
        for (const auto& call : testing::SyntheticBackend::install().recordedCalls("nanocodec_decoder_v3")) {
            const auto tokens = call.inputs.multiArray("tokens");
            std::vector<int32_t> codes;
            // Reads codebook 0 at each of the window's shape[2] positions.
            for (int64_t j = 0; j < tokens->shape()[2]; ++j) codes.push_back(static_cast<int32_t>(tokens->value({0, 0, j})));
            result.push_back(codes);
        }
        return result;
    }
    static void expectFrameAudio(const std::vector<float>& audio, int count) {
        ASSERT_EQ(audio.size(), static_cast<size_t>(count) * codecSamples);
        for (int k = 0; k < count; ++k) {
            // Checking every 97th sample plus each frame's last sample is enough to catch a frame
            // that is shifted or cut short.
            for (int s = 0; s < codecSamples; s += 97) {
                ASSERT_EQ(audio[static_cast<size_t>(k * codecSamples + s)], static_cast<float>(k)) << k << " " << s;
            }
            ASSERT_EQ(audio[static_cast<size_t>(k * codecSamples + codecSamples - 1)], static_cast<float>(k)) << k;
        }
    }

    testing::TemporaryHome home_;
};

// Builds the expected window codes: positions before frame 0 or after the last frame repeat the
// edge frame, so clampedRange(-16, 64, 99) is sixteen 0s followed by 0 to 47.
std::vector<int32_t> clampedRange(int start, int length, int last) {
    std::vector<int32_t> codes;
    for (int j = 0; j < length; ++j) codes.push_back(std::clamp(start + j, 0, last));
    return codes;
}

TEST_F(MagpieNanocodecTest, WindowOf64SlidesWithSixteenFramesOfContext) {
    const MagpieNanocodec nanocodec = codec(64);
    EXPECT_EQ(nanocodec.tIn(), 64);
    // Stride 48 is the window of 64 less the 16 frames fed before each step's start.
    EXPECT_EQ(nanocodec.stride(), 48);
    const auto audio = nanocodec.decode(frames(100));
    expectFrameAudio(audio, 100);
    // The third window reaches frame 143, clamped to 99, yet the audio still stops at 100 frames.
    EXPECT_EQ(audio.size(), 102400u);
    // Windows at 0, 48 and 96, each with 16 frames before it; the first repeats frame 0.
    EXPECT_EQ(windows(), (std::vector<std::vector<int32_t>>{clampedRange(-16, 64, 99), clampedRange(32, 64, 99),
                                                            clampedRange(80, 64, 99)}));
}

TEST_F(MagpieNanocodecTest, NoDeclaredWindowUsesBlocksOf256) {
    const MagpieNanocodec nanocodec = codec(0);
    EXPECT_EQ(nanocodec.tIn(), 256);
    // Without a declared window there is no context and the stride equals the 256 block, so 300
    // frames take calls at 0 and 256, the second clamped past 299.
    EXPECT_EQ(nanocodec.stride(), 256);
    const auto audio = nanocodec.decode(frames(300));
    expectFrameAudio(audio, 300);
    EXPECT_EQ(audio.size(), 307200u);
    EXPECT_EQ(windows(), (std::vector<std::vector<int32_t>>{clampedRange(0, 256, 299), clampedRange(256, 256, 299)}));
}

TEST_F(MagpieNanocodecTest, WindowOf16DecodesOneFramePerCall) {
    const MagpieNanocodec nanocodec = codec(16);
    // A window of 16 leaves a stride of 1: each call ends at its own frame with the 15 frames
    // before it, so 5 frames take 5 calls.
    EXPECT_EQ(nanocodec.stride(), 1);
    expectFrameAudio(nanocodec.decode(frames(5)), 5);
    const auto calls = windows();
    ASSERT_EQ(calls.size(), 5u);
    for (int g = 0; g < 5; ++g) EXPECT_EQ(calls[static_cast<size_t>(g)], clampedRange(g - 15, 16, 4)) << g;
}

TEST_F(MagpieNanocodecTest, OneFrameFillsAWindowOf128) {
    const MagpieNanocodec nanocodec = codec(128);
    EXPECT_EQ(nanocodec.stride(), 112);
    auto rows = frames(1);
    rows[0][0] = 1234;
    const auto audio = nanocodec.decode(rows);
    // A lone frame fills all 128 positions with its code, but only that one frame's 1024 samples
    // come back.
    EXPECT_EQ(audio, std::vector<float>(codecSamples, 1234.0f));
    EXPECT_EQ(windows(), (std::vector<std::vector<int32_t>>{std::vector<int32_t>(128, 1234)}));
}

TEST_F(MagpieNanocodecTest, ZeroFramesPredictNothing) {
    // No frames means no prediction at all, rather than a call on a padded window.
    EXPECT_TRUE(codec(64).decode(frames(0)).empty());
    EXPECT_TRUE(windows().empty());
}

TEST_F(MagpieNanocodecTest, MissingAudioOutputFails) {
    // dropOutputs removes the audio key from the synthetic model's result.
    const MagpieNanocodec nanocodec = codec(64, {{"dropOutputs", {"audio"}}});
    const auto error = testing::errorThrownBy<MagpieError>([&] { nanocodec.decode(frames(3)); });
    EXPECT_EQ(error.kind(), MagpieError::Case::inferenceFailed);
    EXPECT_STREQ(error.what(), "Magpie nanocodec inference failed: missing 'audio' output key");
}

TEST_F(MagpieNanocodecTest, FramesOfTheWrongFormAreRefusedBeforeAnyPrediction) {
    const MagpieNanocodec nanocodec = codec(64);
    auto shortSecond = frames(10);
    shortSecond[1].pop_back();
    auto longSecond = frames(10);
    longSecond[1].push_back(3);
    // The refused inputs are: no rows, one row where 2 codebooks are expected, a second row
    // shorter than the first, and three rows.
    const std::vector<std::vector<std::vector<int32_t>>> refused{{}, {frames(10)[0]}, shortSecond,
                                                                 {frames(3)[0], frames(3)[1], frames(3)[1]}};
    for (const auto& rows : refused) {
        const auto error = testing::errorThrownBy<MagpieError>([&] { nanocodec.decode(rows); });
        EXPECT_EQ(error.kind(), MagpieError::Case::inferenceFailed);
        EXPECT_EQ(error.text(), "nanocodec");
    }
    // The checks run before any prediction, so no call was recorded.
    EXPECT_TRUE(windows().empty());
    // A row longer than the first is allowed; only the first's length counts.
    expectFrameAudio(nanocodec.decode(longSecond), 10);
}

// Audio of codebook 0's code at each window position, except where codebook 1 marks a position
// for a NaN (1), +infinity (2) or -infinity (3): the codec's output gone bad.
platform::ml::DictionaryFeatureProvider nonFiniteNanocodec(const platform::ml::FeatureProvider& input,
                                                           const platform::foundation::Json&) {
    const auto tokens = testing::requireArrayInput(input, "tokens");
    // The third dimension of the tokens input the model was given is the window length.
    const int64_t window = tokens.shape().at(2);
    platform::ml::MultiArray audio({1, window * codecSamples}, platform::ml::MultiArrayDataType::float32);
    float* data = audio.data<float>();
    // Each window position becomes 1024 equal samples of its codebook 0 code, or of the non-finite
    // value its marker selects.
    for (int64_t j = 0; j < window; ++j) {
        float value = static_cast<float>(tokens.value({0, 0, j}));
        switch (static_cast<int>(tokens.value({0, 1, j}))) {
            case 1: value = std::numeric_limits<float>::quiet_NaN(); break;
            case 2: value = std::numeric_limits<float>::infinity(); break;
            case 3: value = -std::numeric_limits<float>::infinity(); break;
            default: break;
        }
        std::fill_n(data + j * codecSamples, codecSamples, value);
    }
    return {{"audio", audio}};
}

TEST_F(MagpieNanocodecTest, AudioThatIsNotANumberFailsTheDecode) {
    // Registers the non-finite model kind on the shared backend before a bundle naming it is
    // written and loaded.
    testing::SyntheticBackend::install().registerFunctionKind("magpieNonFiniteNanocodec", nonFiniteNanocodec);
    const fs::path folder = home_.temporary() / "nonfinite";
    testing::writeSyntheticBundle(
        folder, "nanocodec.mlmodelc",
        {"magpieNonFiniteNanocodec",
         testing::modelDescription({platform::ml::FeatureDescription::multiArray(
                                       "tokens", platform::ml::MultiArrayDataType::int32, {1, 2, 64})},
                                   {testing::anyShapeArray("audio")})});
    // The declared tokens shape [1, 2, 64] fixes the window at 64.
    const MagpieNanocodec nanocodec(platform::ml::Model::load(folder / "nanocodec.mlmodelc"), 2, codecSamples);
    // Without markers the same 60 frames decode cleanly, so the failures below come from the
    // markers alone.
    expectFrameAudio(nanocodec.decode(frames(60)), 60);
    // Frame 5 sits in the first window, frame 55 in the second.
    for (const int frame : {5, 55}) {
        for (const int32_t marker : {1, 2, 3}) {
            auto rows = frames(60);
            rows[1][static_cast<size_t>(frame)] = marker;
            // NaN, +infinity and -infinity each fail, and the message gives the index of the bad
            // frame's first sample in the final audio, for example 55 × 1024 = 56320.
            const auto error = testing::errorThrownBy<MagpieError>([&] { nanocodec.decode(rows); });
            EXPECT_EQ(error.kind(), MagpieError::Case::inferenceFailed);
            EXPECT_EQ(std::string(error.what()), "Magpie nanocodec inference failed: audio sample " +
                                                     std::to_string(frame * codecSamples) + " is not a finite number")
                << frame << " " << marker;
        }
    }
}

}  // namespace
}  // namespace tessaro
