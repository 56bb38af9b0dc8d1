/*
 * Tests the parts the Qwen3 recognizer loads from disk: the embedding table, the rotary position
 * tables, the model folder with its bundles and vocabulary, and downloads from a fake repository.
 * The embedding tests write tables of named shapes and compare rows with qwen3TableValue,
 * including ids out of range and a file changed after load. The RoPE tests recompute frequencies
 * and angles on their own. The download tests run against FakeRepositoryService and count fetched
 * files to tell a skipped download from a repeated one.
 */
#include "speech/ASR/Qwen3/Qwen3AsrModels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/PlatformError.h"
#include "speech/ASR/Qwen3/EmbeddingWeights.h"
#include "speech/ASR/Qwen3/Qwen3AsrConfig.h"
#include "speech/ASR/Qwen3/Qwen3AsrError.h"
#include "speech/ASR/Qwen3/Qwen3RoPE.h"
#include "tests/support/Files.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/qwen3/Qwen3Bundles.h"
#include "tests/support/repo/FakeRepositoryService.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using testing::errorThrownBy;
using testing::qwen3::EmbeddingTableShape;
using testing::qwen3::helloId;
using testing::qwen3::publishQwen3Repository;
using testing::qwen3::Qwen3BundleOptions;
using testing::qwen3::qwen3TableValue;
using testing::qwen3::worldId;
using testing::qwen3::writeQwen3EmbeddingTable;
using testing::qwen3::writeQwen3ModelSet;

TEST(Qwen3EmbeddingWeights, BrokenTablesFailInTheCheckedOrder) {
    const testing::TemporaryHome home;
    const struct {
        EmbeddingTableShape shape;
        Qwen3AsrError::Case kind;
        std::string description;
    } cases[] = {
        {EmbeddingTableShape::sevenBytes, Qwen3AsrError::Case::invalidVocabulary, "Invalid vocabulary file"},
        {EmbeddingTableShape::vocabularyOneBelow, Qwen3AsrError::Case::generationFailed,
         "Generation failed: Embedding vocab size 151935 != config 151936"},
        {EmbeddingTableShape::oneByteShort, Qwen3AsrError::Case::generationFailed,
         "Generation failed: Embedding file size mismatch: expected 311164936, got 311164935"},
    };
    // The cases follow the order of the checks: a seven-byte file fails as an invalid vocabulary
    // before the vocabulary size is compared, and a wrong vocabulary size is reported before a
    // wrong total size.
    for (const auto& testCase : cases) {
        const fs::path path = home.root() / "table.bin";
        writeQwen3EmbeddingTable(path, testCase.shape);
        // The expected size is 2 bytes for each of 151936 × 1024 values plus 8 more bytes
        // (311164928 + 8), so a file one byte short is caught.
        const auto error = errorThrownBy<Qwen3AsrError>([&] { EmbeddingWeights weights(path); });
        EXPECT_EQ(error.kind(), testCase.kind);
        EXPECT_STREQ(error.what(), testCase.description.c_str());
    }
}

TEST(Qwen3EmbeddingWeights, RowsWidenExactlyAndOutOfRangeIdsGiveZeros) {
    const testing::TemporaryHome home;
    const fs::path path = home.root() / "table.bin";
    writeQwen3EmbeddingTable(path, EmbeddingTableShape::valid);
    const EmbeddingWeights weights(path);
    EXPECT_EQ(weights.vocabSize(), 151936);
    EXPECT_EQ(weights.hiddenSize(), 1024);
    // An id below zero or at the vocabulary size gives a zero row of hidden size instead of
    // failing.
    for (const int64_t id : {int64_t{-1}, int64_t{151936}}) {
        EXPECT_EQ(weights.embedding(id), std::vector<float>(1024, 0.0f)) << id;
    }
    const std::vector<float> row = weights.embedding(helloId);
    ASSERT_EQ(row.size(), 1024u);
    // Stored values must widen to float with no rounding, so every element equals qwen3TableValue
    // exactly.
    for (int64_t j = 0; j < 1024; ++j) EXPECT_EQ(row[static_cast<size_t>(j)], qwen3TableValue(helloId, j)) << j;
    EXPECT_EQ(weights.embedding(151935), std::vector<float>(1024, 0.0f));  // a row left unset in the sparse file
    // embeddings() returns one row per id, in the order given.
    const auto rows = weights.embeddings({static_cast<int32_t>(worldId), -1});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], weights.embedding(worldId));
}

// The table read is the file as it was at load: replacing it on disk (as cp over it does, cutting
// it short first) changes nothing for a loaded recognizer.
TEST(Qwen3EmbeddingWeights, ATableReplacedOnDiskKeepsServingTheLoadedRows) {
    const testing::TemporaryHome home;
    const fs::path path = home.root() / "table.bin";
    writeQwen3EmbeddingTable(path, EmbeddingTableShape::valid);
    const EmbeddingWeights weights(path);
    const std::vector<float> before = weights.embedding(Qwen3AsrConfig::imEndTokenId);
    // Overwriting the file with short text would break any later read from disk, yet the rows must
    // come back unchanged.
    testing::writeFileContents(path, "a much shorter file");
    EXPECT_EQ(weights.embedding(Qwen3AsrConfig::imEndTokenId), before);
    EXPECT_EQ(weights.embedding(helloId)[1], qwen3TableValue(helloId, 1));
}

TEST(Qwen3EmbeddingWeights, APathThatIsNoRegularFileIsRefused) {
    const testing::TemporaryHome home;
    const fs::path pipe = home.root() / "table.bin";
    testing::makeNamedPipe(pipe);
    // A named pipe, a directory and a device file are each refused with fileReadUnknown and a
    // description naming the path.
    for (const fs::path& path : {pipe, home.root(), fs::path("/dev/zero")}) {
        std::optional<platform::foundation::PlatformError> error;
        // Opening a pipe for reading with no writer blocks, so the check must refuse the path
        // before any read; a hang makes blocksOnNamedPipe return true.
        EXPECT_FALSE(testing::blocksOnNamedPipe(path, [&] {
            try {
                EmbeddingWeights weights(path);
            } catch (const platform::foundation::PlatformException& thrown) {
                error = thrown.error();
            } catch (const Qwen3AsrError&) {
            }
        })) << path;
        // A Qwen3AsrError leaves error empty, so the refusal must come as a PlatformException to
        // pass.
        ASSERT_TRUE(error.has_value()) << path;
        EXPECT_EQ(error->code, platform::foundation::PlatformError::fileReadUnknown) << path;
        EXPECT_NE(error->description.find("not a regular file: " + path.string()), std::string::npos) << error->description;
    }
}

// The frequencies of the rotate-half layout: 1 / 1e6^(2k / 128), here in double precision.
TEST(Qwen3RoPE, FrequenciesFollowTheRotaryBase) {
    const Qwen3RoPE rope;
    // 64 frequencies cover the 128-wide head, each driving the pair of entries k and k + 64.
    ASSERT_EQ(rope.invFreq.size(), 64u);
    for (size_t k = 0; k < 64; ++k) {
        const double expected = 1.0 / std::pow(1e6, 2.0 * static_cast<double>(k) / 128.0);
        // The tolerance scales with each value because the later frequencies fall close to 1e-6.
        EXPECT_NEAR(rope.invFreq[k], expected, 2e-6 * expected) << k;
    }
    const auto [cos300, sin300] = rope.compute(300);
    for (const size_t k : {size_t{0}, size_t{10}, size_t{63}}) {
        const double angle = 300.0 / std::pow(1e6, 2.0 * static_cast<double>(k) / 128.0);
        EXPECT_NEAR(cos300[k], std::cos(angle), 1e-4) << k;
        // Sine at k + 64 uses the same angle as cosine at k, as the rotate-half layout pairs them.
        EXPECT_NEAR(sin300[k + 64], std::sin(angle), 1e-4) << k;
    }
}

TEST(Qwen3RoPE, RowsComeFromTablesAndFormulaAlike) {
    const Qwen3RoPE rope;
    const auto [cos0, sin0] = rope.compute(0);
    // At position zero every angle is zero: all cosines 1 and all sines 0.
    EXPECT_EQ(cos0, std::vector<float>(128, 1.0f));
    EXPECT_EQ(sin0, std::vector<float>(128, 0.0f));
    const auto [cosRange, sinRange] = rope.computeRange(500, 20);
    ASSERT_EQ(cosRange.size(), 20u * 128u);
    // Only the first 12 rows, positions 500 to 511, are compared exactly with the tables; position
    // 519 is checked against the formula below.
    for (size_t i = 0; i < 12 * 128; ++i) {
        EXPECT_EQ(cosRange[i], rope.cosTable[500 * 128 + i]);
        EXPECT_EQ(sinRange[i], rope.sinTable[500 * 128 + i]);
    }
    // Beyond the tables: the rotate-half layout and the single-precision angle.
    const float angle = 519.0f * rope.invFreq[5];
    EXPECT_EQ(cosRange[19 * 128 + 5], std::cos(angle));
    EXPECT_EQ(cosRange[19 * 128 + 69], std::cos(angle));
    EXPECT_EQ(sinRange[19 * 128 + 69], std::sin(angle));
}

TEST(Qwen3AsrModels, PackageOnlyFolderCompilesOnFirstLoad) {
    const testing::TemporaryHome home;
    Qwen3BundleOptions options;
    options.asPackages = true;
    const fs::path folder = writeQwen3ModelSet(home.root() / "models", options);
    // A folder holding only packages does not count as present until load compiles them.
    EXPECT_FALSE(Qwen3AsrModels::modelsExist(folder));
    const Qwen3AsrModels models = Qwen3AsrModels::load(folder, platform::ml::ComputeUnits::cpuOnly);
    EXPECT_TRUE(Qwen3AsrModels::modelsExist(folder));
    // Vocabulary entries are kept as stored in vocab.json, prefix bytes included.
    EXPECT_EQ(models.vocabulary.at(helloId), "\xC4\xA0hello");
    EXPECT_EQ(models.embeddingWeights->hiddenSize(), 1024);
    // The bundles were compiled beside their packages: no copy stays in the temporary folder.
    EXPECT_TRUE(!fs::exists(home.temporary()) || fs::is_empty(home.temporary()));
}

TEST(Qwen3AsrModels, MissingPartsAndBrokenVocabulariesFailClearly) {
    const testing::TemporaryHome home;
    const fs::path folder = writeQwen3ModelSet(home.root() / "models");
    const struct {
        std::string vocabulary;
        std::string removed;
        std::string description;
    } cases[] = {
        {"", "qwen3_asr_audio_encoder_v2.mlmodelc", "Qwen3-ASR model not found: qwen3_asr_audio_encoder_v2"},
        {"", "qwen3_asr_embeddings.bin", "Qwen3-ASR model not found: qwen3_asr_embeddings.bin"},
        {"", "vocab.json", "Qwen3-ASR model not found: vocab.json"},
        {"[1, 2]", "", "Invalid vocabulary file"},
        {R"({"a": 1, "b": "two"})", "", "Invalid vocabulary file"},
    };
    // Each case starts from a fresh copy of a complete folder, then removes one part or overwrites
    // vocab.json. An array, or an object with a string value, is refused, and a missing bundle is
    // named without its .mlmodelc suffix.
    for (const auto& testCase : cases) {
        const fs::path copy = home.root() / "case";
        // Removing first matters because copying over files left by the previous case, without an
        // overwrite option, would fail.
        fs::remove_all(copy);
        fs::copy(folder, copy, fs::copy_options::recursive);
        if (!testCase.removed.empty()) fs::remove_all(copy / testCase.removed);
        if (!testCase.vocabulary.empty()) testing::writeFileContents(copy / "vocab.json", testCase.vocabulary);
        const auto error = errorThrownBy<Qwen3AsrError>(
            [&] { Qwen3AsrModels::load(copy, platform::ml::ComputeUnits::cpuOnly); });
        EXPECT_STREQ(error.what(), testCase.description.c_str());
    }
}

class Qwen3Downloads : public ::testing::Test {
protected:
    testing::FakeRepositoryService service;
    // The fixture publishes an int8 model set; members start in declaration order, so service
    // exists before repository is taken from it.
    testing::FakeRepository& repository =
        publishQwen3Repository(service, service.home().root() / "staging", Qwen3AsrVariant::int8);
};

TEST_F(Qwen3Downloads, PresentFilesAreNotFetchedAgainUnlessForced) {
    // Without a folder the download goes to the variant's default cache directory.
    const fs::path folder = Qwen3AsrModels::download(Qwen3AsrVariant::int8, std::nullopt, false);
    EXPECT_EQ(folder, Qwen3AsrModels::defaultCacheDirectory(Qwen3AsrVariant::int8));
    EXPECT_TRUE(Qwen3AsrModels::modelsExist(folder));
    const size_t fetched = repository.fetchedFiles().size();
    EXPECT_GT(fetched, 0u);

    // A second unforced download finds the models present and fetches nothing.
    EXPECT_EQ(Qwen3AsrModels::download(Qwen3AsrVariant::int8, std::nullopt, false), folder);
    EXPECT_EQ(repository.fetchedFiles().size(), fetched);

    testing::writeFileContents(folder / "stale", "left from before");
    // Forcing fetches every file again, doubling the count, and the stale file is gone afterwards.
    EXPECT_EQ(Qwen3AsrModels::download(Qwen3AsrVariant::int8, std::nullopt, true), folder);
    EXPECT_EQ(repository.fetchedFiles().size(), 2 * fetched);
    EXPECT_FALSE(fs::exists(folder / "stale"));
    EXPECT_TRUE(Qwen3AsrModels::modelsExist(folder));
}

TEST_F(Qwen3Downloads, AGivenFolderIsTheOneFilled) {
    const fs::path given = service.home().root() / "elsewhere" / "qwen3";
    // A given folder is filled in place: no .download entry remains and the default cache
    // directory is never created.
    EXPECT_EQ(Qwen3AsrModels::download(Qwen3AsrVariant::int8, given, false), given);
    EXPECT_TRUE(Qwen3AsrModels::modelsExist(given));
    EXPECT_EQ(testing::readFileContents(given / "vocab.json"), repository.contents("int8/vocab.json"));
    EXPECT_FALSE(fs::exists(given / ".download"));
    EXPECT_FALSE(fs::exists(Qwen3AsrModels::defaultCacheDirectory(Qwen3AsrVariant::int8)));
}

}  // namespace
}  // namespace tessaro
