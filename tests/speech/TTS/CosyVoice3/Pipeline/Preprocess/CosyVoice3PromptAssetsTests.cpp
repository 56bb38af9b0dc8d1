/*
 * Tests loading a voice (CosyVoice3PromptAssets) and a frontend fixture
 * (CosyVoice3FrontendFixture) from safetensors files. A voice is a tensor file plus a JSON sidecar
 * with the same stem that holds prompt_text; writeVoice writes both. load reads the prompt speech
 * ids, mel frames and speaker embedding from the tensors. Broken files are made by replacing one
 * tensor of a valid file with a same-named one of wrong dtype, shape or byte count, and the exact
 * error description is compared. The fixture tests reuse the temporary home through a derived
 * class.
 */
#include "speech/TTS/CosyVoice3/Pipeline/Preprocess/CosyVoice3PromptAssets.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/TTS/CosyVoice3/CosyVoice3Error.h"
#include "speech/TTS/CosyVoice3/Pipeline/Preprocess/CosyVoice3FrontendFixture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/tts/CosyVoice3Fixtures.h"

namespace tessaro {
namespace {

using testing::littleEndianBytes;
using testing::SafetensorsWriter;

// The sidecar every voice gets unless a test passes another one.
const std::string defaultTranscript = R"({"prompt_text":"希望你以后能够做的比我还好呦。"})";

class CosyVoice3PromptAssetsTest : public ::testing::Test {
protected:
    std::filesystem::path voice(const SafetensorsWriter& tensors, const std::string& sidecar = defaultTranscript) {
        return testing::writeVoice(home_.root(), "cosyvoice3-default-zh", tensors, sidecar);
    }

    testing::TemporaryHome home_;
};

TEST_F(CosyVoice3PromptAssetsTest, AVoiceAndItsSidecarLoad) {
    // Three prompt ids and 6 mel frames: the mel holds 6 × 80 = 480 floats and the speaker
    // embedding 192.
    const auto assets = CosyVoice3PromptAssets::load(voice(testing::voiceFile({101, 102, 6560}, 6)));
    EXPECT_EQ(assets.promptText, "希望你以后能够做的比我还好呦。");
    EXPECT_EQ(assets.promptSpeechIds, (std::vector<int32_t>{101, 102, 6560}));
    EXPECT_EQ(assets.promptMelFrames, 6);
    ASSERT_EQ(assets.promptMel.size(), 480u);
    EXPECT_EQ(assets.promptMel[0], testing::promptMelValue(0));
    EXPECT_EQ(assets.promptMel[479], testing::promptMelValue(479));
    ASSERT_EQ(assets.spkEmbedding.size(), 192u);
    EXPECT_EQ(assets.spkEmbedding[191], testing::speakerValue(191));
}

TEST_F(CosyVoice3PromptAssetsTest, AcceptedVariants) {
    // No prompt tokens, I64 ids, further sidecar members and an empty defaultTranscript all load.
    const auto none = CosyVoice3PromptAssets::load(voice(testing::voiceFile({}, 2)));
    EXPECT_TRUE(none.promptSpeechIds.empty());

    auto wide = testing::voiceFile({}, 2);
    wide.remove("llm_prompt_speech_ids")
        .tensor("llm_prompt_speech_ids", "I64", {1, 2}, littleEndianBytes<int64_t>({(int64_t{1} << 32) + 5, 6}));
    // Extra sidecar members are ignored, and an empty prompt_text is kept as it is.
    const auto assets = CosyVoice3PromptAssets::load(voice(wide, R"({"prompt_text":"","speaker":"x","n":[1]})"));
    EXPECT_EQ(assets.promptSpeechIds, (std::vector<int32_t>{5, 6}));
    EXPECT_EQ(assets.promptText, "");
}

TEST_F(CosyVoice3PromptAssetsTest, EachBrokenPartIsNamed) {
    // Builds a valid voice with two ids and 4 frames, then replaces one tensor with a zero-filled
    // one of the given dtype, shape and byte count.
    const auto replaced = [](const std::string& name, const std::string& dtype, std::vector<int64_t> shape,
                             size_t bytes) {
        auto writer = testing::voiceFile({1, 2}, 4);
        writer.remove(name).tensor(name, dtype, std::move(shape), std::vector<uint8_t>(bytes, 0));
        return writer;
    };
    const std::string fixture = "Invalid CosyVoice3 fixture: ";
    // The ids must be [1, N] integers, the mel [1, frames, 80] fp32 and the speaker [1, 192] fp32.
    // A float or missing ids tensor fails in the safetensors reader. Byte counts must match the
    // shape exactly: [1, 4, 80] F32 declares 1280 bytes, [1, 2] I64 declares 16, [1, 192] F32
    // declares 768 and [1, 2] I32 declares 8.
    const struct {
        const char* what;
        SafetensorsWriter tensors;
        std::string description;
    } cases[] = {
        {"ids without batch", replaced("llm_prompt_speech_ids", "I32", {40}, 160),
         fixture + "llm_prompt_speech_ids expects [1, N], got [40]"},
        {"ids of two rows", replaced("llm_prompt_speech_ids", "I32", {2, 20}, 160),
         fixture + "llm_prompt_speech_ids expects [1, N], got [2, 20]"},
        {"float ids", replaced("llm_prompt_speech_ids", "F32", {1, 2}, 8),
         "Invalid safetensors file: asInt32 unsupported for dtype F32"},
        {"ids missing", testing::voiceFile({1}, 2).remove("llm_prompt_speech_ids"),
         "Invalid safetensors file: tensor not found: llm_prompt_speech_ids"},
        {"mel axes swapped", replaced("prompt_mel", "F32", {1, 80, 300}, 96000),
         fixture + "prompt_mel expects [1, frames, 80] fp32, got [1, 80, 300]"},
        {"half mel", replaced("prompt_mel", "F16", {1, 300, 80}, 48000),
         fixture + "prompt_mel expects [1, frames, 80] fp32, got [1, 300, 80]"},
        {"speaker without batch", replaced("spk_embedding", "F32", {192}, 768),
         fixture + "spk_embedding expects [1, 192] fp32, got [192]"},
        {"speaker too wide", replaced("spk_embedding", "F32", {1, 256}, 1024),
         fixture + "spk_embedding expects [1, 192] fp32, got [1, 256]"},
        // Fewer bytes than the shape declares are refused before any value is used.
        {"short mel", replaced("prompt_mel", "F32", {1, 4, 80}, 1000),
         fixture + "prompt_mel holds 1000 bytes, fewer than its shape [1, 4, 80] F32 declares"},
        {"short ids", replaced("llm_prompt_speech_ids", "I64", {1, 2}, 12),
         fixture + "llm_prompt_speech_ids holds 12 bytes, fewer than its shape [1, 2] I64 declares"},
        {"short speaker", replaced("spk_embedding", "F32", {1, 192}, 700),
         fixture + "spk_embedding holds 700 bytes, fewer than its shape [1, 192] F32 declares"},
        // Nor more: the extra bytes would be read as values the shape does not have.
        {"long speaker", replaced("spk_embedding", "F32", {1, 192}, 1096),
         fixture + "spk_embedding holds 1096 bytes, more than its shape [1, 192] F32 declares"},
        {"long ids", replaced("llm_prompt_speech_ids", "I32", {1, 2}, 12),
         fixture + "llm_prompt_speech_ids holds 12 bytes, more than its shape [1, 2] I32 declares"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A bad tensor is reported even though the sidecar is missing too.
        const auto path = home_.root() / "broken.safetensors";
        c.tensors.write(path);
        const auto error = testing::errorThrownBy<CosyVoice3Error>([&] { CosyVoice3PromptAssets::load(path); });
        EXPECT_EQ(error.description(), c.description);
    }
}

TEST_F(CosyVoice3PromptAssetsTest, SidecarFailures) {
    const auto path = voice(testing::voiceFile({1}, 2));
    // Deleting the sidecar gives the not-found message, which names both the tensor file and the
    // expected JSON file.
    std::filesystem::remove(home_.root() / "cosyvoice3-default-zh.json");
    const auto missing = testing::errorThrownBy<CosyVoice3Error>([&] { CosyVoice3PromptAssets::load(path); });
    EXPECT_EQ(missing.description(),
              "Invalid CosyVoice3 fixture: prompt sidecar JSON not found next to cosyvoice3-default-zh.safetensors "
              "\xE2\x80\x94 expected cosyvoice3-default-zh.json");

    // A non-string prompt_text, a missing prompt_text key, text that is not JSON and a top-level
    // array all fail to decode.
    for (const std::string sidecar : {R"({"prompt_text":5})", R"({"text":"a"})", "not json", R"(["a"])"}) {
        voice(testing::voiceFile({1}, 2), sidecar);
        const auto error = testing::errorThrownBy<CosyVoice3Error>([&] { CosyVoice3PromptAssets::load(path); });
        EXPECT_EQ(error.kind(), CosyVoice3Error::Case::invalidFixture) << sidecar;
        // The detail names the sidecar, and a non-empty reason must follow the colon.
        EXPECT_TRUE(error.detail().starts_with("failed to decode cosyvoice3-default-zh.json: ")) << error.detail();
        EXPECT_GT(error.detail().size(), std::string("failed to decode cosyvoice3-default-zh.json: ").size());
    }
}

class CosyVoice3FrontendFixtureTest : public CosyVoice3PromptAssetsTest {
protected:
    std::filesystem::path fixture(const SafetensorsWriter& writer) {
        const auto path = home_.root() / "fixture.safetensors";
        writer.write(path);
        return path;
    }
};

TEST_F(CosyVoice3FrontendFixtureTest, AFixtureLoadsEveryField) {
    // fixtureFile(n) writes n prefill rows whose values are index / 8, so 256 rows hold 256 × 896
    // floats and the last is (256 × 896 − 1) / 8.
    const auto loaded = CosyVoice3FrontendFixture::load(fixture(testing::fixtureFile(256)));
    EXPECT_EQ(loaded.tPre, 256);
    ASSERT_EQ(loaded.lmInputEmbeds.size(), 256u * 896u);
    EXPECT_EQ(loaded.lmInputEmbeds.back(), static_cast<float>(256 * 896 - 1) / 8.0f);
    EXPECT_EQ(loaded.promptSpeechIds, (std::vector<int32_t>{11, 12, 13}));
    EXPECT_EQ(loaded.promptMelFrames, 6);
    EXPECT_EQ(loaded.promptMel.size(), 480u);
    EXPECT_EQ(loaded.spkEmbedding.size(), 192u);
    EXPECT_EQ(loaded.decodedTokens, (std::vector<int32_t>{7, 8, 9}));
    EXPECT_EQ(loaded.seed, 42);
    EXPECT_EQ(loaded.numPromptMel, 6);
    EXPECT_EQ(loaded.audioLengthSamples, 2880);
}

TEST_F(CosyVoice3FrontendFixtureTest, SeedIsTheFirstValueOrZero) {
    auto none = testing::fixtureFile(1);
    // An empty seed tensor yields 0, and a longer one yields its first value.
    none.remove("seed").tensor("seed", "I64", {0}, {});
    EXPECT_EQ(CosyVoice3FrontendFixture::load(fixture(none)).seed, 0);
    auto several = testing::fixtureFile(1);
    several.remove("seed").tensor("seed", "I32", {3}, littleEndianBytes<int32_t>({5, 6, 7}));
    EXPECT_EQ(CosyVoice3FrontendFixture::load(fixture(several)).seed, 5);
}

TEST_F(CosyVoice3FrontendFixtureTest, EachBrokenPartIsNamed) {
    const auto replaced = [](const std::string& name, const std::string& dtype, std::vector<int64_t> shape,
                             size_t bytes) {
        auto writer = testing::fixtureFile(2);
        writer.remove(name).tensor(name, dtype, std::move(shape), std::vector<uint8_t>(bytes, 0));
        return writer;
    };
    // The row count must lie in 1 to 256, so both 257 and 0 raise prefillTooLong. The embeds must
    // be [1, t_pre, 896] fp32, and [1, 2, 896] F32 declares 7168 bytes against the 3584 written.
    // decoded_tokens [3] I64 declares 24 bytes, so 16 is too short and 32 too long. An empty
    // num_prompt_mel and a float audio length fail in the safetensors reader.
    const struct {
        const char* what;
        SafetensorsWriter tensors;
        std::string description;
    } cases[] = {
        {"257 rows", testing::fixtureFile(257), "Prefill sequence length 257 exceeds max 256"},
        {"no rows", testing::fixtureFile(0), "Prefill sequence length 0 exceeds max 256"},
        {"half rows", replaced("lm_input_embeds", "F16", {1, 2, 896}, 3584),
         "Invalid CosyVoice3 fixture: lm_input_embeds expects [1, t_pre, 896] fp32, got shape=[1, 2, 896] dtype=F16"},
        {"narrow rows", replaced("lm_input_embeds", "F32", {1, 2, 448}, 3584),
         "Invalid CosyVoice3 fixture: lm_input_embeds expects [1, t_pre, 896] fp32, got shape=[1, 2, 448] dtype=F32"},
        {"short rows", replaced("lm_input_embeds", "F32", {1, 2, 896}, 3584),
         "Invalid CosyVoice3 fixture: lm_input_embeds holds 3584 bytes, fewer than its shape [1, 2, 896] F32 "
         "declares"},
        {"speaker of 192", replaced("spk_embedding", "F32", {192}, 768),
         "Invalid CosyVoice3 fixture: spk_embedding expects [1, 192] fp32, got [192]"},
        {"no decoded tokens", testing::fixtureFile(2).remove("decoded_tokens"),
         "Invalid safetensors file: tensor not found: decoded_tokens"},
        {"empty mel count", replaced("num_prompt_mel", "I32", {0}, 0),
         "Invalid safetensors file: tensor num_prompt_mel is empty"},
        {"float length", replaced("audio_length_samples", "F32", {1}, 4),
         "Invalid safetensors file: asInt32 unsupported for dtype F32"},
        {"short decoded tokens", replaced("decoded_tokens", "I64", {3}, 16),
         "Invalid CosyVoice3 fixture: decoded_tokens holds 16 bytes, fewer than its shape [3] I64 declares"},
        {"long decoded tokens", replaced("decoded_tokens", "I64", {3}, 32),
         "Invalid CosyVoice3 fixture: decoded_tokens holds 32 bytes, more than its shape [3] I64 declares"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = fixture(c.tensors);
        const auto error = testing::errorThrownBy<CosyVoice3Error>([&] { CosyVoice3FrontendFixture::load(path); });
        EXPECT_EQ(error.description(), c.description);
    }
}

}  // namespace
}  // namespace tessaro
