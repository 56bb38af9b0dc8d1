/*
 * Tests how PocketTtsConstantsLoader reads a language pack and its stored voices, and how it
 * refuses each broken file with a LoadError whose kind, text, expected and actual values are
 * compared. load returns the bos embedding, the text embedding table and the SentencePiece
 * tokenizer, and it bounds the table by that tokenizer's piece count. loadVoice cleans a voice
 * name, reads a safetensors file into a per-layer cache snapshot and checks that snapshot against
 * the model's layer count. The fixture writes files with writeConstantsBin into a temporary home
 * and captures the error each load throws.
 */
#include "speech/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/TTS/Shared/SafetensorsHeader.h"
#include "tests/support/ExpectErrorCase.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/tts/PocketTtsFiles.h"
#include "tests/support/tts/PocketTtsHostileVoices.h"
#include "tests/support/tts/SentencePieceModelWriter.h"

namespace tessaro {
namespace {

using LoadError = PocketTtsConstantsLoader::LoadError;
using testing::ConstantsBinFiles;

class PocketTtsConstantsLoaderTest : public ::testing::Test {
protected:
    // The loader's log names the pack by this last component, english.
    std::filesystem::path languageFolder() const { return home_.root() / "pocket-tts" / "v2" / "english"; }

    // Writes the given files, then returns the LoadError that load throws for them.
    LoadError loadFailure(const ConstantsBinFiles& files) {
        testing::writeConstantsBin(languageFolder(), files);
        return testing::errorThrownBy<LoadError>([&] { PocketTtsConstantsLoader::load(languageFolder()); });
    }

    // Only the voice alba is written, and modelLayers is the layer count that voice must match.
    LoadError voiceFailure(const std::vector<uint8_t>& voice, int64_t modelLayers) {
        ConstantsBinFiles files;
        files.voices["alba"] = voice;
        testing::writeConstantsBin(languageFolder(), files);
        return testing::errorThrownBy<LoadError>(
            [&] { PocketTtsConstantsLoader::loadVoice("alba", languageFolder(), modelLayers); });
    }

    testing::TemporaryHome home_;
};

TEST_F(PocketTtsConstantsLoaderTest, LoadsTheTablesAndTheTokenizer) {
    auto files = ConstantsBinFiles::valid(1);
    files.bosEmbedding->resize(131, 0xAB);  // trailing bytes beyond whole values are ignored
    testing::writeConstantsBin(languageFolder(), files);
    const testing::LogCapture log;
    // The trailing separator does not change the pack name taken from the folder, as the log check
    // shows.
    const auto bundle = PocketTtsConstantsLoader::load(languageFolder() / "");
    EXPECT_EQ(log.entriesContaining("Loaded PocketTTS constants from english").size(), 1u);
    ASSERT_EQ(bundle.bosEmbedding.size(), 32u);
    // 131 bytes hold 32 whole floats with 3 bytes left over, and index 31 holds 31/32 as written
    // by valid().
    EXPECT_EQ(bundle.bosEmbedding[31], 31.0f / 32);
    // valid(1) writes one row of 1024 zeros.
    EXPECT_EQ(bundle.textEmbedTable, std::vector<float>(1024, 0.0f));
    EXPECT_EQ(bundle.tokenizer.encode("a"), (std::vector<int64_t>{2}));
}

TEST_F(PocketTtsConstantsLoaderTest, RefusesMissingOrMissizedFiles) {
    const auto valid = ConstantsBinFiles::valid();
    // Each case starts from a valid pack and changes one file. Missing files give fileNotFound
    // naming the file, with 0 and 0. Sizes count floats, not bytes: 132 bytes are 33 bos values
    // against 32, and 3 and 2048 bytes are 0 and 512 table values, both short of one 1024-value
    // row. 4 rows exceed the 3 rows a 3-piece tokenizer can index. A tokenizer that fails to parse
    // gives tokenizerLoadFailed carrying the parser's error.
    const struct {
        const char* name;
        std::function<void(ConstantsBinFiles&)> change;
        LoadError::Case kind;
        std::string text;
        int64_t expected;
        int64_t actual;
    } cases[] = {
        {"bos missing", [](auto& f) { f.bosEmbedding.reset(); }, LoadError::Case::fileNotFound, "bos_emb", 0, 0},
        {"bos of 132 bytes", [](auto& f) { f.bosEmbedding->resize(132); }, LoadError::Case::invalidSize, "bos_emb",
         32, 33},
        {"table missing", [](auto& f) { f.textEmbedTable.reset(); }, LoadError::Case::fileNotFound,
         "text_embed_table", 0, 0},
        {"table of 3 bytes", [](auto& f) { f.textEmbedTable->resize(3); }, LoadError::Case::invalidSize,
         "text_embed_table", 1024, 0},
        {"table of half a row", [](auto& f) { f.textEmbedTable->resize(2048); }, LoadError::Case::invalidSize,
         "text_embed_table", 1024, 512},
        // Token ids stay below the tokenizer's 3 pieces: a row more is no table of this pack.
        {"table of 4 rows", [](auto& f) { f.textEmbedTable->resize(4 * 4096); }, LoadError::Case::invalidSize,
         "text_embed_table", 3 * 1024, 4 * 1024},
        {"tokenizer missing", [](auto& f) { f.tokenizer.reset(); }, LoadError::Case::fileNotFound,
         "tokenizer.model", 0, 0},
        {"tokenizer broken", [](auto& f) { f.tokenizer = testing::ProtoWriter().key(1, 3).bytes(); },
         LoadError::Case::tokenizerLoadFailed, "SentencePieceProto.ParseError.invalidData", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the folder first means a file that a case omits cannot survive from the
        // previous case's write.
        std::filesystem::remove_all(languageFolder());
        auto files = valid;
        c.change(files);
        const auto error = loadFailure(files);
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_EQ(error.text(), c.text);
        EXPECT_EQ(error.expected(), c.expected);
        EXPECT_EQ(error.actual(), c.actual);
    }
    // what() formats the case name with the text and both sizes.
    EXPECT_STREQ(LoadError::invalidSize("bos_emb", 32, 33).what(),
                 "PocketTtsConstantsLoader.LoadError.invalidSize(\"bos_emb\", expected: 32, actual: 33)");
}

TEST_F(PocketTtsConstantsLoaderTest, TheTextTableIsBoundByThePacksOwnTokenizer) {
    // A pack whose vocabulary is larger than the english one's 4001 pieces.
    const auto tokenizer = testing::numberedTokenizer(4100);
    const struct {
        const char* name;
        size_t rows;
        bool isLoaded;
    } cases[] = {
        {"a row per piece", 4100, true},
        {"a row more than pieces", 4101, false},
    };
    // One row per piece loads and one row more is refused, so the bound follows the pack's own
    // 4100-piece tokenizer.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto files = ConstantsBinFiles::valid(c.rows);
        files.tokenizer = tokenizer;
        if (c.isLoaded) {
            testing::writeConstantsBin(languageFolder(), files);
            const auto bundle = PocketTtsConstantsLoader::load(languageFolder());
            // The table keeps all 1024 values of every row.
            ASSERT_EQ(bundle.textEmbedTable.size(), c.rows * 1024);
            EXPECT_EQ(bundle.textEmbedTable.back(), 4099.0f);  // row r holds r
            EXPECT_EQ(bundle.tokenizer.pieces().size(), 4100u);
            continue;
        }
        const auto error = loadFailure(files);
        EXPECT_EQ(error.kind(), LoadError::Case::invalidSize);
        EXPECT_EQ(error.text(), "text_embed_table");
        // Expected and actual are value counts, 4100 and 4101 rows of 1024 each.
        EXPECT_EQ(error.expected(), 4100 * 1024);
        EXPECT_EQ(error.actual(), 4101 * 1024);
    }
}

TEST_F(PocketTtsConstantsLoaderTest, LoadsAStoredVoiceUnderItsCleanedName) {
    // The voice has three layers, each holding two positions.
    auto writer = testing::voiceWriter(3, 2);
    // Metadata, non-object members, tensors of any element type and tensors whose names carry no
    // usable layer are ignored.
    writer.rawEntry("__metadata__", R"({"format": "pt"})").rawEntry("count", "3").tensor("other", "BF16", {1}, {0, 0});
    writer.tensor("unknown type", "F8_E4M3", {1}, {0});
    // An index of x, a name ending after the index, a /bias suffix and a signed +-1 index each
    // leave the name unmatched as a layer entry.
    for (const char* ignored : {"transformer.layers.x.self_attn/cache", "transformer.layers.7",
                                "transformer.layers.5.self_attn/bias", "transformer.layers.+-1.self_attn/cache"}) {
        writer.tensor(ignored, "F32", {1}, {0, 0, 0, 0});
    }
    ConstantsBinFiles files;
    files.voices["alba"] = writer.bytes();
    testing::writeConstantsBin(languageFolder(), files);
    const testing::LogCapture log;
    // Characters such as - and ! are dropped from the requested name, so al-b!a reads
    // alba.safetensors and logs as 'alba'.
    const auto voice = PocketTtsConstantsLoader::loadVoice("al-b!a", languageFolder(), 3);
    EXPECT_EQ(log.entriesContaining("Loaded PocketTTS voice 'alba' from safetensors (3 layers, seq=2)").size(), 1u);
    // A safetensors voice brings only a cache snapshot, with no audio prompt and a prompt length
    // of 0.
    EXPECT_TRUE(voice.audioPrompt.empty());
    EXPECT_EQ(voice.promptLength, 0);
    ASSERT_TRUE(voice.cacheSnapshot);
    EXPECT_EQ(voice.cacheSnapshot->cacheSeqLen, 2);
    ASSERT_EQ(voice.cacheSnapshot->layers.size(), 3u);
    for (int64_t layer = 0; layer < 3; ++layer) {
        const auto& cache = voice.cacheSnapshot->layers[static_cast<size_t>(layer)];
        // Each layer cache is shaped [2, 1, seq, 16, 64], as the refusal texts below show, so seq
        // 2 gives 2 * 2 * 16 * 64 = 4096 floats.
        ASSERT_EQ(cache.cache.size(), 2u * 2 * 16 * 64);
        EXPECT_EQ(cache.cache.back(), testing::voiceCacheValue(layer, cache.cache.size() - 1));
        EXPECT_EQ(cache.offset, testing::voiceOffsetValue(layer));
    }

    // Nothing is left of -- after cleaning, and the loader reports it as fileNotFound with the raw
    // name.
    const auto unnamed = testing::errorThrownBy<LoadError>([&] { PocketTtsConstantsLoader::loadVoice("--", languageFolder(), 3); });
    EXPECT_EQ(unnamed.kind(), LoadError::Case::fileNotFound);
    EXPECT_EQ(unnamed.text(), "invalid voice name: --");
    // é_1 keeps its characters, so the missing file is named exactly é_1.safetensors.
    const auto missing = testing::errorThrownBy<LoadError>([&] { PocketTtsConstantsLoader::loadVoice("é_1", languageFolder(), 3); });
    EXPECT_EQ(missing.text(), "é_1.safetensors");
}

TEST_F(PocketTtsConstantsLoaderTest, AVoiceFillingTheModelsCacheLoads) {
    // 512 positions, the cache's whole length; one more is refused with the broken files below.
    ConstantsBinFiles files;
    files.voices["alba"] = testing::voiceWriter(1, 512).bytes();
    testing::writeConstantsBin(languageFolder(), files);
    // One model layer matches the one layer written.
    const auto voice = PocketTtsConstantsLoader::loadVoice("alba", languageFolder(), 1);
    ASSERT_TRUE(voice.cacheSnapshot);
    EXPECT_EQ(voice.cacheSnapshot->cacheSeqLen, 512);
    // Each layer holds 2 * 512 * 16 * 64 floats.
    EXPECT_EQ(voice.cacheSnapshot->layers.at(0).cache.size(), 2u * 512 * 16 * 64);
}

// The declared header length is passed separately from the header text, so cases can claim a
// length the bytes do not have.
std::vector<uint8_t> headerOnly(uint64_t headerLength, const std::string& header) {
    return testing::safetensorsBytes(headerLength, header);
}

// Every layer's cache points at one shared byte range of rangeBytes bytes.
std::vector<uint8_t> sharedRangeVoice(int64_t layers, int64_t seqLen, uint64_t rangeBytes) {
    return testing::sharedRangeVoiceWriter(layers, seqLen, rangeBytes).bytes();
}

TEST_F(PocketTtsConstantsLoaderTest, RefusesBrokenVoiceFiles) {
    // Builds a valid one-layer, two-position voice plus a raw header entry t holding the given
    // JSON.
    const auto entry = [](const std::string& json) { return testing::voiceWriter(1, 2).rawEntry("t", json).bytes(); };
    // Layer 0's cache in the shape, holding the bytes given.
    const auto cacheShaped = [](std::vector<int64_t> shape, size_t byteCount = 16) {
        return testing::voiceWriter(1, 2).remove(testing::voiceCacheName(0))
            .tensor(testing::voiceCacheName(0), "F32", std::move(shape), std::vector<uint8_t>(byteCount)).bytes();
    };
    // In this two-layer voice only layer 0 keeps its offset, so the cache and offset indices
    // disagree.
    const auto layersWithoutOffset = [] { return testing::voiceWriter(2, 2).remove(testing::voiceOffsetName(1)).bytes(); };
    // Four layers with layer 2 removed leave indices 0, 1 and 3.
    auto gap = testing::voiceWriter(4, 2).remove(testing::voiceCacheName(2)).remove(testing::voiceOffsetName(2));
    auto shortLayer = testing::voiceWriter(2, 2).remove(testing::voiceCacheName(1));
    // Layer 1 claims one position in 8 bytes beside layer 0's two positions, so the shapes differ
    // across layers.
    shortLayer.tensor(testing::voiceCacheName(1), "F32", {2, 1, 1, 16, 64}, std::vector<uint8_t>(8));
    // One byte past the header limit.
    constexpr uint64_t overLimit = SafetensorsHeader::maxHeaderBytes + 1;
    // Layer 0 keeps the two-position shape, which needs 2 * 2 * 16 * 64 * 4 = 16384 bytes, but
    // holds count bytes: 24576 and 8192 are both refused, so the byte count must match exactly.
    const auto cacheBytes = [](size_t count) {
        return testing::voiceWriter(1, 2).remove(testing::voiceCacheName(0))
            .tensor(testing::voiceCacheName(0), "F32", {2, 1, 2, 16, 64}, std::vector<uint8_t>(count)).bytes();
    };
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        LoadError::Case kind;
        // The shape 600 - 2^54 is negative. Its byte count at 8192 bytes per position would wrap
        // in 64-bit arithmetic to 600 * 8192, because 2^54 * 8192 = 2^67 is a multiple of 2^64.
        // The loader reports the negative dimension instead. 2^60 positions are refused by
        // comparing the element count against the payload.
        std::string text;
        int64_t expected;
        // For size refusals these carry the numbers of the text. Examples are 3 bytes against the
        // 8 the length prefix needs, and 10 bytes of file for a 2^63 header length, being the
        // 8-byte prefix plus {}. Offsets [10, 4] give 10 and 4, indices 0, 1, 3 give an expected 2
        // and a found 3, and 513 positions give 512 and 513.
        int64_t actual;
        // The model's layer count for the case, 1 unless the case sets it.
        int64_t modelLayers = 1;
    } cases[] = {
        {"1 too small", {1, 2, 3}, LoadError::Case::invalidSize, "alba.safetensors: too small", 8, 3},
        {"2 header length above Int.max", headerOnly(1ull << 63, "{}"), LoadError::Case::invalidSize,
         "alba.safetensors: header length 9223372036854775808 exceeds Int.max", INT64_MAX, 10},
        {"3 header overflow", headerOnly(3, "{}"), LoadError::Case::invalidSize, "alba.safetensors: header overflow", 10, 3},
        {"4 empty header", headerOnly(0, ""), LoadError::Case::malformed, "", 0, 0},
        {"5 array header", headerOnly(2, "[]"), LoadError::Case::malformed, "alba.safetensors: header is not a JSON object", 0, 0},
        {"6 empty entry", entry("{}"), LoadError::Case::malformed, "alba.safetensors: malformed entry 't'", 0, 0},
        {"6 three offsets", entry(R"({"dtype":"F32","shape":[],"data_offsets":[0,0,0]})"), LoadError::Case::malformed,
         "alba.safetensors: malformed entry 't'", 0, 0},
        {"7 text in shape", entry(R"({"dtype":"F32","shape":["1"],"data_offsets":[0,0]})"), LoadError::Case::malformed,
         "alba.safetensors: bad shape for 't'", 0, 0},
        {"7 fraction in shape", entry(R"({"dtype":"F32","shape":[1.5],"data_offsets":[0,0]})"), LoadError::Case::malformed,
         "alba.safetensors: bad shape for 't'", 0, 0},
        {"8 offset beyond Int64", entry(R"({"dtype":"F32","shape":[],"data_offsets":[0,18446744073709551615]})"),
         LoadError::Case::malformed, "alba.safetensors: bad offsets for 't'", 0, 0},
        {"8 fractional offset", entry(R"({"dtype":"F32","shape":[],"data_offsets":[0.5,1]})"),
         LoadError::Case::malformed, "alba.safetensors: bad offsets for 't'", 0, 0},
        {"9 negative span", entry(R"({"dtype":"F32","shape":[],"data_offsets":[10,4]})"), LoadError::Case::invalidSize,
         "alba.safetensors: negative span for 't'", 10, 4},
        {"negative begin", entry(R"({"dtype":"F32","shape":[],"data_offsets":[-4,4]})"), LoadError::Case::malformed,
         "alba.safetensors: negative begin offset for 't'", 0, 0},
        {"10 end at Int64 max", entry(R"({"dtype":"F32","shape":[],"data_offsets":[0,9223372036854775807]})"),
         LoadError::Case::invalidSize, "alba.safetensors: tensor 't' overflows file", 0, INT64_MAX},
        {"A no caches", testing::SafetensorsWriter().tensor("x", "F32", {1}, {0, 0, 0, 0}).bytes(),
         LoadError::Case::invalidSize, "alba.safetensors: no transformer.layers.*.self_attn/cache entries", 1, 0},
        {"B offsets differ", layersWithoutOffset(), LoadError::Case::malformed,
         "alba.safetensors: cache/offset layer indices differ (caches: [0, 1], offsets: [0])", 0, 0},
        {"C gap at 2", gap.bytes(), LoadError::Case::invalidSize,
         "alba.safetensors: layer indices not contiguous (gap at 2)", 2, 3},
        {"D cache shape", cacheShaped({2, 1, 125, 8, 64}, 2 * 125 * 8 * 64 * 4), LoadError::Case::malformed,
         "alba.safetensors: unexpected cache shape [2, 1, 125, 8, 64]", 0, 0},
        {"E shape mismatch", shortLayer.bytes(), LoadError::Case::malformed,
         "alba.safetensors: cache shape mismatch at layer 1 ([2, 1, 1, 16, 64] vs [2, 1, 2, 16, 64])", 0, 0, 2},
        {"F cache dtype", testing::voiceWriter(1, 1).remove(testing::voiceCacheName(0))
             .tensor(testing::voiceCacheName(0), "F16", {2, 1, 1, 16, 64}, std::vector<uint8_t>(4096)).bytes(),
         LoadError::Case::malformed, "alba.safetensors: layer 0 cache dtype F16 (want F32)", 0, 0},
        {"G I32 offset", testing::voiceWriter(1, 1).remove(testing::voiceOffsetName(0))
             .tensor(testing::voiceOffsetName(0), "I32", {1}, {1, 0, 0, 0}).bytes(),
         LoadError::Case::malformed, "alba.safetensors: layer 0 offset shape/dtype unexpected ([1], I32)", 0, 0},
        {"short offset", testing::voiceWriter(1, 1).remove(testing::voiceOffsetName(0))
             .tensor(testing::voiceOffsetName(0), "I64", {1}, {1, 0, 0, 0}).bytes(),
         LoadError::Case::malformed, "alba.safetensors: layer 0 offset holds 4 bytes (want 8)", 0, 0},
        {"long offset", testing::voiceWriter(1, 1).remove(testing::voiceOffsetName(0))
             .tensor(testing::voiceOffsetName(0), "I64", {1}, std::vector<uint8_t>(16)).bytes(),
         LoadError::Case::malformed, "alba.safetensors: layer 0 offset holds 16 bytes (want 8)", 0, 0},
        // Sizes a hostile file claims: refused before anything is copied.
        {"S = -1", cacheShaped({2, 1, -1, 16, 64}), LoadError::Case::malformed,
         "alba.safetensors: shape [2, 1, -1, 16, 64] of tensor transformer.layers.0.self_attn/cache has a negative "
         "dimension",
         0, 0},
        {"S = 600 - 2^54 in six layers sharing a range", sharedRangeVoice(6, 600 - (int64_t{1} << 54), 16384),
         LoadError::Case::malformed,
         "alba.safetensors: shape [2, 1, -18014398509481384, 16, 64] of tensor transformer.layers.0.self_attn/cache "
         "has a negative dimension",
         0, 0, 6},
        {"S whose byte count overflows", cacheShaped({2, 1, int64_t{1} << 60, 16, 64}), LoadError::Case::malformed,
         "alba.safetensors: shape [2, 1, 1152921504606846976, 16, 64] of tensor transformer.layers.0.self_attn/cache "
         "has more elements than the payload of 24 bytes",
         0, 0},
        {"S of 513 positions", testing::voiceWriter(1, 513).bytes(), LoadError::Case::invalidSize,
         "alba.safetensors: sequence length 513 exceeds the 512 positions of the cache", 512, 513},
        {"a shape of 17 dimensions", entry(R"({"dtype":"F32","shape":)" + testing::onesArray(17) + R"(,"data_offsets":[0,0]})"),
         LoadError::Case::malformed,
         "alba.safetensors: entry for tensor t holds more than 22 values (a dtype, a shape of at most 16 dimensions, "
         "two offsets)",
         0, 0},
        {"a header over the limit", headerOnly(overLimit, std::string(overLimit, ' ')), LoadError::Case::invalidSize,
         "alba.safetensors: header length 16777217 exceeds the limit of 16777216 bytes", 16777216, 16777217},
        {"layers sharing a range larger than their shape", sharedRangeVoice(6, 1, 16384),
         LoadError::Case::invalidSize, "alba.safetensors: layer 0 cache holds 16384 bytes, its shape needs 8192",
         8192, 16384, 6},
        {"100 layers sharing one range", sharedRangeVoice(100, 1, 8192), LoadError::Case::invalidSize,
         "alba.safetensors: layer count 100 != model layer count 6", 6, 100, 6},
        {"6 layers for a 24-layer model", testing::voiceWriter(6, 1).bytes(), LoadError::Case::invalidSize,
         "alba.safetensors: layer count 6 != model layer count 24", 24, 6, 24},
        {"bytes of three positions", cacheBytes(24576), LoadError::Case::invalidSize,
         "alba.safetensors: layer 0 cache holds 24576 bytes, its shape needs 16384", 16384, 24576},
        {"bytes of one position", cacheBytes(8192), LoadError::Case::invalidSize,
         "alba.safetensors: layer 0 cache holds 8192 bytes, its shape needs 16384", 16384, 8192},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case writes only its voice bytes, as alba.safetensors.
        const auto error = voiceFailure(c.bytes, c.modelLayers);
        EXPECT_EQ(error.kind(), c.kind);
        // An empty text marks the header parse failure, whose message after the fixed prefix comes
        // from the JSON parser.
        if (c.text.empty()) {
            EXPECT_TRUE(error.text().starts_with("alba.safetensors: header JSON parse failed: ")) << error.text();
            continue;
        }
        EXPECT_EQ(error.text(), c.text);
        // Only size refusals carry meaningful expected and actual values; malformed files are
        // checked by text alone.
        if (c.kind == LoadError::Case::invalidSize) {
            // Sizes that depend on the whole file are checked where they are fixed above.
            if (c.expected != 0) {
                EXPECT_EQ(error.expected(), c.expected);
            }
            EXPECT_EQ(error.actual(), c.actual);
        }
    }
}

}  // namespace
}  // namespace tessaro
