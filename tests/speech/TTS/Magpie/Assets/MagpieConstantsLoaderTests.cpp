/*
 * Checks how the Magpie constants loader turns a constants folder into a model configuration,
 * speaker and audio embedding arrays, and a text end-of-sequence id. It also checks how the local
 * transformer loader reads its weight files at that configuration. Each test writes a folder with
 * the shared fixture writer, often with one file removed, retyped or reshaped, then loads it and
 * compares the bundle, the log lines or the exact MagpieError. Tests that write several variants
 * clear the folder first, so files left by an earlier case cannot satisfy a later one.
 */
#include "speech/TTS/Magpie/Assets/MagpieConstantsLoader.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/TTS/Magpie/Assets/MagpieLocalTransformerLoader.h"
#include "speech/TTS/Magpie/MagpieError.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/tts/MagpieFixtures.h"
#include "tests/support/tts/NpyWriter.h"

namespace tessaro {
namespace {

using testing::MagpieConstantsFolder;
using MagpieFiles = MagpieConstants::Files;

// The small geometry with 8 codes per codebook, so the folders are quick to write.
MagpieModelConfig magpieLoaderConfig() {
    auto config = testing::smallMagpieConfig();
    config.numCodesPerCodebook = 8;
    return config;
}

// Folder contents at the fixture writer's defaults but with the small geometry; tests adjust
// fields before writing.
MagpieConstantsFolder magpieLoaderFolder() {
    MagpieConstantsFolder contents;
    contents.config = magpieLoaderConfig();
    return contents;
}

class MagpieConstantsLoaderTest : public ::testing::Test {
protected:
    // Every test uses this folder path, inside a fresh temporary home for each test.
    std::filesystem::path folder() const { return home_.root() / "magpie-tts" / "constants"; }
    std::filesystem::path write(const MagpieConstantsFolder& contents = magpieLoaderFolder()) {
        return testing::writeMagpieConstantsFolder(folder(), contents);
    }
    // Runs one load that must throw a MagpieError and returns that error so its kind and message
    // can be checked.
    MagpieError loadFailure() {
        return testing::errorThrownBy<MagpieError>([&] { MagpieConstantsLoader::load(folder()); });
    }

    testing::TemporaryHome home_;
};

TEST_F(MagpieConstantsLoaderTest, LoadsTheFolderAtItsGeometry) {
    auto contents = magpieLoaderFolder();
    // The tokenizer metadata's eos_token_id becomes textEosId 95.
    contents.tokenizerMetadataJson = R"({"eos_token_id": 95})";
    write(contents);
    // The capture starts after the folder is written, so it holds only the load's lines, and
    // exactly one summary line is expected.
    const testing::LogCapture log;
    const auto bundle = MagpieConstantsLoader::load(folder());
    const auto config = magpieLoaderConfig();
    EXPECT_EQ(bundle.config, config);
    // The summary's 5 speakers of 3×16 and 2 codebooks of 8×16 give a speaker context of 3, a
    // width of 16 and two codebooks. There is one array per speaker and one per codebook.
    ASSERT_EQ(bundle.speakerEmbeddings.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(bundle.speakerEmbeddings[i], testing::magpieSpeakerEmbedding(config, i));
    ASSERT_EQ(bundle.audioEmbeddings.size(), 2u);
    EXPECT_EQ(bundle.audioEmbeddings[1], testing::magpieAudioEmbedding(config, 1));
    EXPECT_EQ(bundle.textEosId, 95);
    EXPECT_EQ(
        log.entriesContaining("Loaded Magpie constants: 5 speakers × 3×16, 2 codebooks × 8×16, textEosId=95").size(),
        1u);
}

TEST_F(MagpieConstantsLoaderTest, WithoutConstantsJsonTakesTheDefaultsAndWarns) {
    auto contents = magpieLoaderFolder();
    // The arrays are written at the default geometry so that they fit the defaults the loader
    // falls back to when constants.json is absent.
    contents.config = MagpieModelConfig{};
    contents.hasConstantsJson = false;
    contents.hasLocalTransformer = false;
    write(contents);
    const testing::LogCapture log;
    const auto bundle = MagpieConstantsLoader::load(folder());
    EXPECT_EQ(bundle.config, MagpieModelConfig{});
    // The defaults give 8 codebooks of 2024 × 768 and speakers of 110 × 768 = 84480 floats. With
    // no metadata file the end id is 0.
    EXPECT_EQ(bundle.audioEmbeddings.size(), 8u);
    EXPECT_EQ(bundle.speakerEmbeddings[4].size(), 110u * 768u);
    EXPECT_EQ(bundle.textEosId, 0);
    // The fallback is only a warning on standard error; the load still succeeds.
    EXPECT_NE(log.standardErrorText().find(testing::consoleLine(
                  "WARN", "MagpieConstantsLoader", "constants.json missing; falling back to built-in defaults")),
              std::string::npos);
    EXPECT_EQ(
        log.entriesContaining("Loaded Magpie constants: 5 speakers × 110×768, 8 codebooks × 2024×768, textEosId=0")
            .size(),
        1u);
}

// Each recognised key is read on its own. A key with the wrong type, or outside the 32-bit range,
// keeps its default instead of failing the file, and unknown keys are ignored.
TEST_F(MagpieConstantsLoaderTest, ReadsEachKeyOnItsOwn) {
    MagpieModelConfig fourCodebooks;
    fourCodebooks.numCodebooks = 4;
    // The second text also makes the arrays small; its d_model stays the default 768.
    MagpieModelConfig fourSmallCodebooks = fourCodebooks;
    fourSmallCodebooks.numCodesPerCodebook = 2;
    fourSmallCodebooks.speakerContextLength = 1;
    // 2048 is the largest cache length the loader accepts, as the refusal cases below confirm.
    MagpieModelConfig longestCache = fourCodebooks;
    longestCache.maxCacheLength = 2048;
    const struct {
        const char* name;
        std::string json;
        MagpieModelConfig expected;
    } cases[] = {
        {"only num_codebooks", R"({"num_codebooks": 4})", fourCodebooks},
        {"the longest cache the decoder can address", R"({"num_codebooks": 4, "max_cache_length": 2048})",
         longestCache},
        {"d_model as a string, nulls, a fraction, a bool and out of range",
         R"({"num_codebooks": 4, "num_codes_per_codebook": 2, "speaker_context_length": 1, "d_model": "768", "num_heads": null, "head_dim": 64.5, "max_text_length": true,
             "audio_eos_id": 4294967296, "max_cache_length": 1e30, "unknown": [1]})",
         fourSmallCodebooks},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the folder keeps files from the previous case, written at other shapes, from
        // being picked up.
        std::filesystem::remove_all(folder());
        auto contents = magpieLoaderFolder();
        contents.config = c.expected;
        contents.constantsJsonText = c.json;
        // The arrays follow the configuration the text should produce.
        contents.localTransformer = testing::randomMagpieLocalTransformerWeights(c.expected, 2);
        write(contents);
        // The loaded configuration goes straight to the local transformer loader, which must then
        // find four out_proj weight and bias pairs.
        const auto bundle = MagpieConstantsLoader::load(folder());
        EXPECT_EQ(bundle.config, c.expected);
        EXPECT_EQ(bundle.audioEmbeddings.size(), 4u);
        const auto weights = MagpieLocalTransformerLoader::load(folder(), bundle.config);
        EXPECT_EQ(weights.outProjWeights.size(), 4u);
        EXPECT_EQ(weights.outProjBiases.size(), 4u);
        EXPECT_EQ(weights.numCodebooks, 4);
    }
}

TEST_F(MagpieConstantsLoaderTest, RefusesConstantsThatCannotBeUsed) {
    // In the width and head cap cases, num_heads × head_dim equals d_model (15625 × 64 = 1000000,
    // 17 × 241 = 4097, and 0 at width 0). The product check therefore passes and the cap itself
    // fails. For the cache case, 12 × 2048 × 1366 = 33570816, times 16 bytes for 2 × 4 arrays × 2
    // bytes is 537133056, which is 262144 over 536870912.
    const struct {
        const char* name;
        std::string json;
        std::string message;
    } cases[] = {
        {"a list", "[1, 2]", "Magpie constants invalid: constants.json: "},
        {"not JSON", "{\"d_model\": ", "Magpie constants invalid: constants.json: "},
        {"negative codebooks", R"({"num_codebooks": -1})",
         "Magpie constants invalid: constants.json: \"num_codebooks\" is -1, but a size cannot be negative"},
        {"negative width", R"({"d_model": -768})",
         "Magpie constants invalid: constants.json: \"d_model\" is -768, but a size cannot be negative"},
        {"negative context", R"({"speaker_context_length": -2})",
         "Magpie constants invalid: constants.json: \"speaker_context_length\" is -2, but a size cannot be negative"},
        {"a cache the decoder cannot address", R"({"max_cache_length": 20000})",
         "Magpie constants invalid: constants.json: \"max_cache_length\" is 20000, but the decoder's half-precision "
         "position counts at most 2048"},
        {"heads wider than the model", R"({"num_heads": 100000})",
         "Magpie constants invalid: constants.json: \"num_heads\" 100000 × \"head_dim\" 64 is 6400000, but "
         "\"d_model\" is 768"},
        {"a head wider than the model", R"({"d_model": 16, "num_heads": 4, "head_dim": 1000000})",
         "Magpie constants invalid: constants.json: \"num_heads\" 4 × \"head_dim\" 1000000 is 4000000, but "
         "\"d_model\" is 16"},
        // Past each cap; every other size keeps its default (width 768, 12 layers, cache 512).
        {"a width of a million", R"({"d_model": 1000000, "num_heads": 15625})",
         "Magpie constants invalid: constants.json: \"d_model\" is 1000000, but it must lie in 0...4096"},
        {"the widest width past the cap", R"({"d_model": 4097, "num_heads": 17, "head_dim": 241})",
         "Magpie constants invalid: constants.json: \"d_model\" is 4097, but it must lie in 0...4096"},
        {"a layer the decoder does not name", R"({"num_decoder_layers": 13})",
         "Magpie constants invalid: constants.json: \"num_decoder_layers\" is 13, but it must lie in 0...12, the "
         "layers the decoder models name"},
        {"too many codebooks", R"({"num_codebooks": 65})",
         "Magpie constants invalid: constants.json: \"num_codebooks\" is 65, but it must lie in 0...64"},
        {"too large codebooks", R"({"num_codes_per_codebook": 16385})",
         "Magpie constants invalid: constants.json: \"num_codes_per_codebook\" is 16385, but it must lie in "
         "0...16384"},
        {"too long a text", R"({"max_text_length": 4097})",
         "Magpie constants invalid: constants.json: \"max_text_length\" is 4097, but it must lie in 0...4096"},
        {"a speaker context past the cache", R"({"speaker_context_length": 513})",
         "Magpie constants invalid: constants.json: \"speaker_context_length\" is 513, but it must lie in 0...512, "
         "the cache positions of \"max_cache_length\" that the speaker context fills"},
        {"heads past the cap at width 0", R"({"d_model": 0, "num_heads": 4097, "head_dim": 0})",
         "Magpie constants invalid: constants.json: \"num_heads\" is 4097, but it must lie in 0...4096"},
        {"a head past the cap at width 0", R"({"d_model": 0, "num_heads": 0, "head_dim": 4097})",
         "Magpie constants invalid: constants.json: \"head_dim\" is 4097, but it must lie in 0...4096"},
        {"caches past 512 MiB", R"({"max_cache_length": 2048, "d_model": 1366, "num_heads": 2, "head_dim": 683})",
         "Magpie constants invalid: constants.json: \"num_decoder_layers\" 12 × \"max_cache_length\" 2048 × "
         "\"d_model\" 1366 give key/value caches of 537133056 bytes per chunk with guidance, but they must lie in "
         "0...536870912"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder());
        auto contents = magpieLoaderFolder();
        contents.constantsJsonText = c.json;
        // No weights folder is written, which the constants load does not require.
        contents.hasLocalTransformer = false;
        write(contents);
        const auto error = loadFailure();
        EXPECT_EQ(error.kind(), MagpieError::Case::invalidConstants);
        // Only the leading part of what() is compared, so the JSON reader's wording after the
        // prefix may vary in the unparseable cases.
        EXPECT_EQ(std::string(error.what()).substr(0, c.message.size()), c.message);
        // Requires some text after the prefix, so even the unparseable cases carry a reason.
        EXPECT_GT(std::string(error.what()).size(), std::string("Magpie constants invalid: constants.json: ").size());
    }
}

// Each size at its cap, the others those of the small geometry (so the arrays stay small).
TEST_F(MagpieConstantsLoaderTest, LoadsEverySizeAtItsCap) {
    // Builds the small configuration with one change applied, so each case's arrays stay small.
    const auto changed = [](auto change) {
        MagpieModelConfig config = magpieLoaderConfig();
        change(config);
        return config;
    };
    const struct {
        const char* name;
        MagpieModelConfig config;
    } cases[] = {
        {"the widest model", changed([](MagpieModelConfig& c) {
             // 64 heads × 64 = 4096, the width cap, which keeps heads × head_dim equal to d_model.
             c.dModel = 4096;
             c.numHeads = 64;
             c.headDim = 64;
         })},
        {"every layer the decoder names", changed([](MagpieModelConfig& c) { c.numDecoderLayers = 12; })},
        {"the most codebooks", changed([](MagpieModelConfig& c) { c.numCodebooks = 64; })},
        {"the largest codebooks", changed([](MagpieModelConfig& c) { c.numCodesPerCodebook = 16384; })},
        {"the longest text", changed([](MagpieModelConfig& c) { c.maxTextLength = 4096; })},
        {"a speaker context filling the cache", changed([](MagpieModelConfig& c) { c.speakerContextLength = 32; })},
        // 2 × 12 layers × 4 arrays × 2048 positions × 1365 channels × 2 bytes: just under 512 MiB.
        {"the largest caches", changed([](MagpieModelConfig& c) {
             c.numDecoderLayers = 12;
             c.maxCacheLength = 2048;
             c.dModel = 1365;
             // 15 × 91 = 1365 keeps heads × head_dim equal to d_model. 12 × 2048 × 1365 × 16 =
             // 536739840 bytes, which is 131072 under the limit.
             c.numHeads = 15;
             c.headDim = 91;
             // A speaker context of 1 keeps the speaker arrays small at this width and cache
             // length.
             c.speakerContextLength = 1;
         })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder());
        auto contents = magpieLoaderFolder();
        contents.config = c.config;
        contents.hasLocalTransformer = false;
        write(contents);
        // Each configuration, written out and loaded back, must come back unchanged, so every cap
        // is inclusive.
        EXPECT_EQ(MagpieConstantsLoader::load(folder()).config, c.config);
    }
}

// eos_token_id is used when it is a 32-bit integer. Otherwise text_eos_id is used if it is one,
// and otherwise the id is 0. Unreadable, non-object or absent metadata also gives 0 rather than an
// error.
TEST_F(MagpieConstantsLoaderTest, TakesTheTextEndIdFromTheMetadata) {
    const struct {
        const char* name;
        std::optional<std::string> metadata;
        int32_t expected;
    } cases[] = {
        {"both keys", R"({"eos_token_id": 3, "text_eos_id": 4})", 3},
        {"only text_eos_id", R"({"text_eos_id": 4})", 4},
        {"eos_token_id not an integer", R"({"eos_token_id": "3", "text_eos_id": 4})", 4},
        {"eos_token_id beyond 32 bits", R"({"eos_token_id": 2147483648, "text_eos_id": 4})", 4},
        {"both beyond 32 bits", R"({"eos_token_id": -2147483649, "text_eos_id": 4294967297})", 0},
        {"neither", R"({"bos_token_id": 1})", 0},
        {"a list", "[3]", 0},
        {"not JSON", "eos", 0},
        {"no file", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder());
        auto contents = magpieLoaderFolder();
        contents.tokenizerMetadataJson = c.metadata;
        contents.hasLocalTransformer = false;
        write(contents);
        EXPECT_EQ(MagpieConstantsLoader::load(folder()).textEosId, c.expected);
    }
}

// Each step repairs the previous break before making the next, so every message names the single
// faulty file, relative to the constants folder.
TEST_F(MagpieConstantsLoaderTest, RefusesMissingAndMisshapenArrays) {
    write();
    const auto config = magpieLoaderConfig();
    std::filesystem::remove(folder() / "speaker_3.npy");
    EXPECT_STREQ(loadFailure().what(), "Magpie model file not found: speaker_3.npy");

    // speaker_3 is restored at the right shape of [3, 16]. speaker_2 gets width 8, and the message
    // gives the expected shape from the configuration.
    testing::writeNpyFile(folder() / "speaker_3.npy", {3, 16}, testing::magpieSpeakerEmbedding(config, 3));
    testing::writeNpyFile(folder() / "speaker_2.npy", {3, 8}, std::vector<float>(24, 0.0f));
    EXPECT_STREQ(loadFailure().what(), "Invalid .npy file at speaker_2.npy: expected shape [3, 16], got [3, 8]");

    testing::writeNpyFile(folder() / "speaker_2.npy", {3, 16}, testing::magpieSpeakerEmbedding(config, 2));
    std::filesystem::remove(folder() / "audio_embedding_1.npy");
    EXPECT_STREQ(loadFailure().what(), "Magpie model file not found: audio_embedding_1.npy");

    // Only the magic prefix is written, so the header cannot be read and the file is reported as
    // too small.
    testing::writeFileContents(folder() / "audio_embedding_1.npy", "\x93NUMPY");
    EXPECT_STREQ(loadFailure().what(), "Invalid .npy file at audio_embedding_1.npy: file too small");
}

TEST_F(MagpieConstantsLoaderTest, ReportsTheDefaultShapeOfAWrongSpeakerFile) {
    auto contents = magpieLoaderFolder();
    contents.hasConstantsJson = false;
    contents.config = MagpieModelConfig{};
    contents.config.numCodebooks = 0;  // the load ends at the speakers
    contents.hasLocalTransformer = false;
    write(contents);
    // Without constants.json the expected speaker shape is the default 110 × 768, so a file of
    // width 512 is refused with that shape in the message.
    testing::writeNpyFile(folder() / "speaker_2.npy", {110, 512}, std::vector<float>(110 * 512, 0.0f));
    EXPECT_STREQ(loadFailure().what(), "Invalid .npy file at speaker_2.npy: expected shape [110, 768], got [110, 512]");
}

// Adds the weights subfolder path and a weights load at the small geometry that must throw.
class MagpieLocalTransformerLoaderTest : public MagpieConstantsLoaderTest {
protected:
    std::filesystem::path weightsFolder() const { return folder() / MagpieFiles::localTransformerDir; }
    MagpieError weightsFailure() {
        return testing::errorThrownBy<MagpieError>(
            [&] { MagpieLocalTransformerLoader::load(folder(), magpieLoaderConfig()); });
    }
};

TEST_F(MagpieLocalTransformerLoaderTest, LoadsEveryWeightAtItsShape) {
    const auto config = magpieLoaderConfig();
    auto contents = magpieLoaderFolder();
    contents.localTransformer = testing::randomMagpieLocalTransformerWeights(config, 5);
    write(contents);
    const testing::LogCapture log;
    const auto weights = MagpieLocalTransformerLoader::load(folder(), config);
    const auto& expected = *contents.localTransformer;
    EXPECT_EQ(weights.inProjWeight, expected.inProjWeight);
    EXPECT_EQ(weights.inProjBias, expected.inProjBias);
    EXPECT_EQ(weights.posEmbedding, expected.posEmbedding);
    EXPECT_EQ(weights.norm1Weight, expected.norm1Weight);
    EXPECT_EQ(weights.norm2Weight, expected.norm2Weight);
    EXPECT_EQ(weights.saQkvWeight, expected.saQkvWeight);
    EXPECT_EQ(weights.saOWeight, expected.saOWeight);
    EXPECT_EQ(weights.ffnConv1Weight, expected.ffnConv1Weight);
    EXPECT_EQ(weights.ffnConv2Weight, expected.ffnConv2Weight);
    EXPECT_EQ(weights.outProjWeights, expected.outProjWeights);
    EXPECT_EQ(weights.outProjBiases, expected.outProjBiases);
    // dModel, numCodebooks and numCodesPerCodebook echo the configuration (16, 2, 8). localDim,
    // ffnDim and maxPositions read back as 256, 1024 and 10 at this geometry.
    EXPECT_EQ(weights.localDim, 256);
    EXPECT_EQ(weights.ffnDim, 1024);
    EXPECT_EQ(weights.maxPositions, 10);
    EXPECT_EQ(weights.dModel, 16);
    EXPECT_EQ(weights.numCodebooks, 2);
    EXPECT_EQ(weights.numCodesPerCodebook, 8);
    EXPECT_EQ(log.entriesContaining("Loaded local transformer weights: localDim=256, ffnDim=1024, maxPositions=10, "
                                    "codebooks=2")
                  .size(),
              1u);
}

TEST_F(MagpieLocalTransformerLoaderTest, TakesFeedForwardKernelsOfWidthOne) {
    const auto config = magpieLoaderConfig();
    auto contents = magpieLoaderFolder();
    contents.localTransformer = testing::randomMagpieLocalTransformerWeights(config, 6);
    write(contents);
    const auto& expected = *contents.localTransformer;
    // Both feed-forward kernels also load in a 3-D form with a trailing width of 1 and give the
    // same flat values. conv1 is written as float32 explicitly and conv2 with the writer's default
    // element type.
    testing::writeNpyFile(weightsFolder() / "ffn_conv1_weight.npy", {1024, 256, 1}, expected.ffnConv1Weight,
                          testing::NpyElementType::float32);
    testing::writeNpyFile(weightsFolder() / "ffn_conv2_weight.npy", {256, 1024, 1}, expected.ffnConv2Weight);
    const auto weights = MagpieLocalTransformerLoader::load(folder(), config);
    EXPECT_EQ(weights.ffnConv1Weight, expected.ffnConv1Weight);
    EXPECT_EQ(weights.ffnConv2Weight, expected.ffnConv2Weight);

    // The transposed 2-D shape is refused, and the message lists both accepted shapes.
    testing::writeNpyFile(weightsFolder() / "ffn_conv1_weight.npy", {256, 1024}, expected.ffnConv1Weight);
    EXPECT_STREQ(weightsFailure().what(),
                 "Invalid .npy file at ffn_conv1_weight.npy: expected shape [1024, 256] or [1024, 256, 1], got "
                 "[256, 1024]");
}

TEST_F(MagpieLocalTransformerLoaderTest, NamesTheMissingOrMisshapenFile) {
    write();
    const auto weights = testing::randomMagpieLocalTransformerWeights(magpieLoaderConfig(), 1);
    const struct {
        const char* name;
        std::function<void()> change;
        std::string message;
    } cases[] = {
        {"no out_proj_1_bias", [&] { std::filesystem::remove(weightsFolder() / "out_proj_1_bias.npy"); },
         "Magpie model file not found: local_transformer/out_proj_1_bias.npy"},
        {"no in_proj_weight", [&] { std::filesystem::remove(weightsFolder() / "in_proj_weight.npy"); },
         "Magpie model file not found: local_transformer/in_proj_weight.npy"},
        {"no ffn_conv2_weight", [&] { std::filesystem::remove(weightsFolder() / "ffn_conv2_weight.npy"); },
         "Magpie model file not found: local_transformer/ffn_conv2_weight.npy"},
        {"no folder", [&] { std::filesystem::remove_all(weightsFolder()); },
         "Magpie model file not found: local_transformer"},
        {"in_proj_weight of the default width",
         [&] {
             // 256 × 768 is the in-projection at the default width, while the small geometry needs
             // 256 × 16.
             testing::writeNpyFile(weightsFolder() / "in_proj_weight.npy", {256, 768}, std::vector<float>(256 * 768));
         },
         "Invalid .npy file at in_proj_weight.npy: expected shape [256, 16], got [256, 768]"},
        {"pos_emb of 8 positions",
         [&] {
             testing::writeNpyFile(weightsFolder() / "pos_emb.npy", {8, 256}, std::vector<float>(8 * 256));
         },
         "Invalid .npy file at pos_emb.npy: expected shape [10, 256], got [8, 256]"},
        {"out_proj_0_bias of 7 codes",
         [&] { testing::writeNpyFile(weightsFolder() / "out_proj_0_bias.npy", {7}, std::vector<float>(7)); },
         "Invalid .npy file at out_proj_0_bias.npy: expected shape [8], got [7]"},
    };
    // Each case rewrites the whole weights folder before breaking one thing, so every message
    // names exactly that file. Missing files carry the local_transformer/ prefix, while misshapen
    // ones give only the file name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::writeMagpieLocalTransformer(folder(), weights);
        c.change();
        EXPECT_STREQ(weightsFailure().what(), c.message.c_str());
    }
}

// Eight codebooks of 4 codes need out_proj files numbered 0 to 7. Removing index 5 reports that
// file as modelFileNotFound.
TEST_F(MagpieLocalTransformerLoaderTest, NamesTheSixthBiasOfEightCodebooks) {
    MagpieModelConfig config = magpieLoaderConfig();
    config.numCodebooks = 8;
    config.numCodesPerCodebook = 4;
    auto contents = magpieLoaderFolder();
    contents.config = config;
    contents.localTransformer = testing::randomMagpieLocalTransformerWeights(config, 3);
    write(contents);
    std::filesystem::remove(weightsFolder() / "out_proj_5_bias.npy");
    const auto error =
        testing::errorThrownBy<MagpieError>([&] { MagpieLocalTransformerLoader::load(folder(), config); });
    EXPECT_EQ(error.kind(), MagpieError::Case::modelFileNotFound);
    EXPECT_STREQ(error.what(), "Magpie model file not found: local_transformer/out_proj_5_bias.npy");
}

}  // namespace
}  // namespace tessaro
