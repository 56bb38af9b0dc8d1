/*
 * Checks how PocketTtsSynthesizer builds a Mimi decoder state from per-input state files, and how
 * one decoder frame takes a latent, emits audio and replaces that state. Everything runs against
 * the synthetic ML backend. The fixture installs that backend and clears its call record when it
 * is built, so recordedCalls sees only the current test, and it roots every path in a temporary
 * home. Tests call loadMimiInitialState with keys discovered from a loaded model, then pass the
 * resulting state to runMimiDecoder frame after frame. The failure helper turns a thrown
 * PocketTTSError into its detail text.
 */
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/Json.h"
#include "platform/system/SystemLog.h"
#include "speech/TTS/PocketTTS/PocketTTSError.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/audio/AudioFixtures.h"
#include "tests/support/ml/MultiArrayTesting.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/tts/PocketTtsFiles.h"
#include "tests/support/tts/PocketTtsModels.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using platform::foundation::Json;
using testing::pocket_tts::MimiDecoderOptions;
using testing::pocket_tts::MimiOutputNames;

// Value k is 0.25 * k, so a count of 4 gives 0, 0.25, 0.5, 0.75. Each decoded sample therefore
// shows which latent position it came from.
std::vector<float> mimiLatent(size_t count) {
    std::vector<float> latent(count);
    for (size_t k = 0; k < count; ++k) latent[k] = 0.25f * static_cast<float>(k);
    return latent;
}

class PocketTtsMimiDecoderTest : public ::testing::Test {
protected:
    PocketTtsMimiDecoderTest() { testing::SyntheticBackend::install().clearRecordedCalls(); }

    fs::path languageFolder() const { return home_.root() / "english"; }
    fs::path stateFolder() const { return languageFolder() / "constants_bin" / "mimi_init_state"; }
    // The name is joined to the folder unchanged, so a name such as "../escape" writes its file
    // beside the state folder rather than inside it.
    void writeStateFile(const std::string& name, const std::vector<float>& values) {
        testing::writeBytes(stateFolder() / (name + ".bin"), testing::littleEndianBytes(std::span<const float>(values)));
    }

    struct Decoder {
        platform::ml::Model model;
        PocketTtsMimiKeys keys;
    };
    // Keys come from the loaded model's own description, so options that rename, retype or drop
    // outputs change the keys the test then uses.
    Decoder decoder(const MimiDecoderOptions& options = {}) {
        auto model = testing::pocket_tts::loadMimiDecoder(home_.root() / "models", options);
        auto keys = PocketTtsMimiKeys::discover(model);
        return {std::move(model), std::move(keys)};
    }
    // Runs one frame and requires it to throw PocketTTSError. The default 32-value latent is
    // exactly the size one frame decodes.
    std::string failure(const Decoder& d, PocketTtsSynthesizer::MimiState& state,
                        const std::vector<float>& latent = mimiLatent(32)) {
        return testing::errorThrownBy<PocketTTSError>([&] {
                   PocketTtsSynthesizer::runMimiDecoder(latent, state, d.model, d.keys);
               })
            .detail();
    }

    testing::TemporaryHome home_;
};

// Each entry covers one outcome. conv0_prev {1, 8, 6} takes 48 floats, 192 bytes. short and long
// each want 6 floats (24 bytes) but get 20 and 28 bytes. missing has no file, and hollow has zero
// elements.
TEST_F(PocketTtsMimiDecoderTest, InitialStateReadsFilesOfTheExactSizeOnly) {
    PocketTtsMimiKeys keys;
    keys.stateShapes = {{"attn0_offset", {1}}, {"conv0_prev", {1, 8, 6}}, {"short", {2, 3}}, {"long", {2, 3}},
                        {"missing", {4}},      {"hollow", {1, 0, 5}},    {"../escape", {1}}};
    writeStateFile("attn0_offset", {5});
    std::vector<float> conv(48);
    for (size_t i = 0; i < conv.size(); ++i) conv[i] = static_cast<float>(i);
    writeStateFile("conv0_prev", conv);
    writeStateFile("short", std::vector<float>(5, 1));
    testing::writeBytes(stateFolder() / "long.bin", std::vector<uint8_t>(28, 0x3f));
    writeStateFile("../escape", {9});  // lies beside the state folder: never read
    // A file that cannot be opened as one: an input with a zero dimension never looks at it.
    fs::create_directories(stateFolder() / "hollow.bin");

    const testing::LogCapture log;
    const auto state = PocketTtsSynthesizer::loadMimiInitialState(languageFolder(), keys);
    // Every declared input gets a tensor of its declared shape, whether its file was read or not.
    ASSERT_EQ(state.tensors.size(), keys.stateShapes.size());
    for (const auto& [name, shape] : keys.stateShapes) {
        EXPECT_EQ(state.tensors.at(name).shape(), shape) << name;
        EXPECT_EQ(state.tensors.at(name).dataType(), platform::ml::MultiArrayDataType::float32) << name;
    }
    EXPECT_EQ(state.tensors.at("attn0_offset").value(0), 5.0);
    EXPECT_EQ(testing::multiArrayValues(state.tensors.at("conv0_prev")),
              std::vector<double>(conv.begin(), conv.end()));
    // A wrong byte count, an absent file and a name that is not a plain file name all fall back to
    // zeros.
    for (const char* zeroed : {"short", "long", "missing", "../escape"}) {
        const auto values = testing::multiArrayValues(state.tensors.at(zeroed));
        EXPECT_EQ(values, std::vector<double>(values.size(), 0.0)) << zeroed;
    }
    EXPECT_EQ(state.tensors.at("hollow").count(), 0);

    // The warnings follow the map's name order. An absent file starts at zeros without any
    // warning.
    const auto warnings = log.messages(platform::system::LogType::error);
    const auto expectedWarnings = std::vector<std::string>{
        "Mimi state input '../escape' is no plain file name; it starts at zeros",
        "Mimi initial state file " + (stateFolder() / "long.bin").string() +
            " has 28 bytes, expected 24; 'long' starts at zeros",
        "Mimi initial state file " + (stateFolder() / "short.bin").string() +
            " has 20 bytes, expected 24; 'short' starts at zeros",
    };
    EXPECT_EQ(warnings, expectedWarnings);
}

TEST_F(PocketTtsMimiDecoderTest, StateCarriesFromFrameToFrame) {
    const auto d = decoder();
    EXPECT_EQ(d.keys.audioOutput, "var_3");
    writeStateFile("attn0_offset", {5});
    auto state = PocketTtsSynthesizer::loadMimiInitialState(languageFolder(), d.keys);
    const auto initial = state;  // shares the arrays
    const auto latent = mimiLatent(40);  // only the first 32 values are decoded

    // Each frame uses the attn0_offset held before the run as its counter. Sample k is latent
    // value k % 32 plus 100 times that counter, so on the first frame sample 1919 is 0.25 * 31 +
    // 500 = 507.75. The offset then rises by one.
    for (const double counter : {5.0, 6.0, 7.0}) {
        SCOPED_TRACE(counter);
        const auto samples = PocketTtsSynthesizer::runMimiDecoder(latent, state, d.model, d.keys);
        ASSERT_EQ(samples.size(), 1920u);
        EXPECT_EQ(samples[0], 100 * counter);
        EXPECT_EQ(samples[33], 0.25 + 100 * counter);
        EXPECT_EQ(samples[1919], 0.25 * (1919 % 32) + 100 * counter);
        EXPECT_EQ(state.tensors.at("attn0_offset").value(0), counter + 1);
        EXPECT_EQ(state.tensors.at("attn1_offset").value(0), counter - 4);
    }
    EXPECT_EQ(initial.tensors.at("attn0_offset").value(0), 5.0);  // the model never wrote its input
    EXPECT_EQ(state.tensors.at("conv0_prev").value(47), 3.0);
    // Not in the canonical order: loaded, never fed, never replaced.
    EXPECT_TRUE(state.tensors.at("extra_state").isSameObject(initial.tensors.at("extra_state")));
    const auto calls = testing::SyntheticBackend::install().recordedCalls("mimi_decoder");
    ASSERT_EQ(calls.size(), 3u);
    // Only inputs in the canonical order are fed, so the first recorded call has no extra_state
    // input.
    EXPECT_FALSE(calls[0].inputs.featureValue("extra_state"));
}

// One frame with float16 audio and with outputs named after their inputs must give exactly the
// samples of the default float32 decoder, whose outputs are paired by shape.
TEST_F(PocketTtsMimiDecoderTest, SixteenBitAudioAndOutputsNamedLikeInputsDecodeTheSame) {
    const auto reference = decoder();
    auto referenceState = PocketTtsSynthesizer::loadMimiInitialState(languageFolder(), reference.keys);
    const auto expected = PocketTtsSynthesizer::runMimiDecoder(mimiLatent(32), referenceState, reference.model,
                                                               reference.keys);

    const auto d = decoder({.names = MimiOutputNames::sameAsInputs, .float16Audio = true});
    EXPECT_EQ(d.keys.audioOutput, "audio");
    auto state = PocketTtsSynthesizer::loadMimiInitialState(languageFolder(), d.keys);
    EXPECT_EQ(PocketTtsSynthesizer::runMimiDecoder(mimiLatent(32), state, d.model, d.keys), expected);
    // No state file was written in this test, so attn0_offset started at zero and one frame moved
    // it to one.
    EXPECT_EQ(state.tensors.at("attn0_offset").value(0), 1.0);
}

TEST_F(PocketTtsMimiDecoderTest, NonFiniteAudioFailsTheFrame) {
    const auto d = decoder();
    // The synthetic decoder's sample k carries latent value k % 32.
    const struct {
        size_t index;
        float value;
    } cases[] = {{3, std::numeric_limits<float>::quiet_NaN()},
                 {0, std::numeric_limits<float>::infinity()},
                 {31, -std::numeric_limits<float>::infinity()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        auto state = PocketTtsSynthesizer::loadMimiInitialState(languageFolder(), d.keys);
        auto latent = mimiLatent(32);
        // Corrupting latent index i puts the non-finite value first at sample i, which the error
        // must name. NaN and both infinities are each refused.
        latent[c.index] = c.value;
        EXPECT_EQ(failure(d, state, latent),
                  "Mimi audio output holds a non-finite sample at index " + std::to_string(c.index));
    }
}

TEST_F(PocketTtsMimiDecoderTest, FailuresNameWhatIsMissing) {
    {
        const auto d = decoder();
        auto state = PocketTtsSynthesizer::loadMimiInitialState(languageFolder(), d.keys);
        state.tensors.erase("conv0_prev");
        EXPECT_EQ(failure(d, state), "Mimi state missing tensor 'conv0_prev'");
        auto full = PocketTtsSynthesizer::loadMimiInitialState(languageFolder(), d.keys);
        // A 31-value latent is one short of the 32 a frame decodes. Like the missing tensor, it is
        // refused before any model call, as the empty call record shows.
        EXPECT_EQ(failure(d, full, mimiLatent(31)), "Mimi latent has 31 values, expected 32");
        EXPECT_TRUE(testing::SyntheticBackend::install().recordedCalls("mimi_decoder").empty());
    }
    // Each option breaks one output in a different way. The audio output is dropped; the audio has
    // 1000 values where a frame needs 1920; or the conv0_prev state output is retyped so it is no
    // longer an array, which the error reports together with its input name.
    const struct {
        const char* name;
        MimiDecoderOptions options;
        const char* detail;
    } cases[] = {
        {"audio dropped", {.bundleParameters = Json{{"dropOutputs", {"var_3"}}}}, "Missing Mimi audio output"},
        {"audio short", {.audioValues = 1000}, "Mimi audio output has 1000 values, expected at least 1920"},
        {"state output not an array", {.bundleParameters = Json{{"retypeOutputs", {"var_21"}}}},
         "Missing Mimi state output: var_21 (for conv0_prev)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = decoder(c.options);
        auto state = PocketTtsSynthesizer::loadMimiInitialState(languageFolder(), d.keys);
        EXPECT_EQ(failure(d, state), c.detail);
    }
}

}  // namespace
}  // namespace tessaro
