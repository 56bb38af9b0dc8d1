/*
 * Tests how CtcModels finds, downloads, compiles and loads the CTC keyword-spotting models, using
 * a fake repository service for each test. Folders come either from publishing a repository that
 * download fetches from, or from writing a model folder straight to disk for loadDirect. Several
 * tests check that loading leaves the given bundle folder unchanged, as testing::folderIdentity
 * sees it. They also check that compiled copies appear in the home's temporary folder and go away
 * with the models that own them. Load failures are compared by their exact message text, built by
 * missingText.
 */
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/Json.h"
#include "platform/ml/Model.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcModels.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.h"
#include "tests/support/Files.h"
#include "tests/support/ThrownError.h"
#include "tests/support/Waiting.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/repo/FakeRepositoryService.h"
#include "tests/support/repo/FolderContents.h"
#include "tests/support/vocabulary/CtcSpotterModels.h"

namespace tessaro::ctc_models_tests {
namespace {

namespace fs = std::filesystem;
namespace vocab = testing::vocabulary;
using platform::foundation::Json;

// The fake service supplies the home: its root holds written folders and staging, and its
// temporary folder receives compiled copies. gtest builds a new fixture for each test, so every
// test starts with its own home and repository.
class CtcModelsTest : public ::testing::Test {
protected:
    // This is the folder that download uses when it is given std::nullopt, as the download tests
    // assert.
    fs::path defaultFolder(CtcModelVariant variant = CtcModelVariant::ctc110m) const {
        return CtcModels::defaultCacheDirectory(variant);
    }
    // Publishes a spotting repository for the variant, staged under the home root. The returned
    // repository lets a test count the files that were fetched from it.
    testing::FakeRepository& publish(CtcModelVariant variant = CtcModelVariant::ctc110m,
                            const vocab::CtcSpotModelOptions& options = {}) {
        return vocab::publishCtcSpotRepository(service_, service_.home().root() / "staging", variant, options);
    }
    // Builds the exact AsrModelsError message that names the first missing model part and the path
    // where it was expected.
    static std::string missingText(const std::string& name, const fs::path& path) {
        return "ASR model '" + name + "' not found at: " + path.string();
    }

    testing::FakeRepositoryService service_;
};

TEST_F(CtcModelsTest, VariantsAndTheirDefaultFolders) {
    // Keeps only the last three path components, so the check does not depend on where the cache
    // root lives.
    const auto tail = [](const fs::path& path) {
        std::vector<std::string> parts;
        for (const auto& part : path) parts.push_back(part.string());
        return std::vector<std::string>(parts.end() - 3, parts.end());
    };
    EXPECT_EQ(tail(defaultFolder(CtcModelVariant::ctc06b)),
              (std::vector<std::string>{"Tessaro", "Models", "parakeet-ctc-0.6b-coreml"}));
    EXPECT_EQ(tail(defaultFolder(CtcModelVariant::ctc110m)),
              (std::vector<std::string>{"Tessaro", "Models", "parakeet-ctc-110m-coreml"}));
    // Raw values match case-sensitively: the lowercase name decodes and the uppercase one yields
    // nullopt.
    EXPECT_EQ(ctcModelVariantFromRawValue("ctc06b"), CtcModelVariant::ctc06b);
    EXPECT_EQ(ctcModelVariantFromRawValue("CTC06B"), std::nullopt);
    EXPECT_EQ(displayName(CtcModelVariant::ctc110m), "Parakeet CTC 110M (hybrid)");
    // Computing the default folder does not create it.
    EXPECT_FALSE(fs::exists(defaultFolder()));
}

TEST_F(CtcModelsTest, VocabularyShapesAndMissingFiles) {
    struct Case {
        const char* name;
        Json vocabulary;
        std::vector<int> ids;
    };
    // Only keys that parse as signed decimals become ids, so "x1" is dropped and "-3" is kept. An
    // array, or a value that is not text, gives an empty vocabulary rather than an error.
    const Case cases[] = {
        {"signed decimal keys, others skipped", {{"0", "a"}, {"x1", "b"}, {"-3", "c"}}, {-3, 0}},
        {"an array", Json::array(), {}},
        {"a value that is not text", {{"0", 1}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vocab::CtcSpotModelOptions options;
        options.vocabularyJson = c.vocabulary;
        const auto folder = vocab::writeCtcSpotModelFolder(service_.home().root() / c.name, options);
        std::vector<int> ids;
        // The ids are sorted so that the comparison does not depend on the vocabulary's iteration
        // order.
        for (const auto& [id, text] : CtcModels::loadDirect(folder, CtcModelVariant::ctc06b).vocabulary) ids.push_back(id);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, c.ids);
    }

    vocab::CtcSpotModelOptions withoutVocabulary;
    // A null vocabularyJson writes the folder without vocab.json, so modelsExist is false and
    // loading names that file.
    withoutVocabulary.vocabularyJson = Json();
    const auto bare = vocab::writeCtcSpotModelFolder(service_.home().root() / "bare", withoutVocabulary);
    EXPECT_FALSE(CtcModels::modelsExist(bare));
    EXPECT_EQ(std::string(testing::errorThrownBy<AsrModelsError>([&] { CtcModels::loadDirect(bare, CtcModelVariant::ctc110m); }).what()),
              missingText("vocab.json", bare / "vocab.json"));
    // With both the encoder and vocab.json gone, the error names AudioEncoder, so the encoder is
    // checked before the vocabulary.
    fs::remove_all(bare / "AudioEncoder.mlmodelc");
    EXPECT_EQ(std::string(testing::errorThrownBy<AsrModelsError>([&] { CtcModels::loadDirect(bare, CtcModelVariant::ctc110m); }).what()),
              missingText("AudioEncoder", bare / "AudioEncoder.mlmodelc"));
}

TEST_F(CtcModelsTest, LoadDirectCompilesABundleThatDoesNotLoadAsItIs) {
    vocab::CtcSpotModelOptions uncompiled;
    // Without the compiled marker, the bundle cannot be loaded as it is and has to be compiled
    // first.
    uncompiled.compiledMarker = false;
    const auto folder = vocab::writeCtcSpotModelFolder(service_.home().root() / "uncompiled", uncompiled);
    const auto before = testing::folderIdentity(folder);
    std::optional<CtcModels> models = CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);
    EXPECT_EQ(models->vocabulary, vocab::ctcSpotVocabulary());
    // These are the default configuration: CPU and Neural Engine compute units, with low-precision
    // accumulation allowed on the GPU.
    EXPECT_EQ(models->configuration.computeUnits, platform::ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(models->configuration.allowLowPrecisionAccumulationOnGPU);
    // The spotter runs end to end on the compiled copies and reports 10 frames for this audio.
    EXPECT_EQ(CtcKeywordSpotter(*models, vocab::ctcSpotBlankId).computeWithStagedModels(vocab::ctcSpotAudio(16000, {})).totalFrames,
              10);
    // A given bundle is its own compiled name, so the models run compiled copies of their own in
    // the temporary folder, which go with them; the given bundles stay as they were.
    for (const auto* model : {&models->melSpectrogram, &models->encoder}) {
        EXPECT_EQ(model->bundlePath().parent_path(), service_.home().temporary()) << model->bundlePath();
    }
    EXPECT_EQ(testing::folderIdentity(folder), before);
    // Destroying the models removes their compiled copies, which leaves the temporary folder
    // empty.
    models.reset();
    EXPECT_TRUE(fs::is_empty(service_.home().temporary()));
}

// Two first loads at once, both held inside the model runtime with their compiled copies made.
TEST_F(CtcModelsTest, ConcurrentFirstLoadsAllSucceedAndLeaveTheGivenBundlesAsTheyAre) {
    vocab::CtcSpotModelOptions uncompiled;
    uncompiled.compiledMarker = false;
    const auto folder = vocab::writeCtcSpotModelFolder(service_.home().root() / "uncompiled", uncompiled);
    const auto before = testing::folderIdentity(folder);
    const fs::path temporary = service_.home().temporary();
    // The gate holds the first two loads inside the runtime's load hook, so both are in flight at
    // the same time.
    testing::Gate gate;
    std::atomic<int> loadsStarted{0};
    const testing::ScopedLoadHook hook([&](const fs::path&) {
        // Only the first two hook calls wait at the gate; any later hook calls run through without
        // waiting.
        if (loadsStarted++ < 2) EXPECT_TRUE(gate.pass());
    });
    const auto loadDirect = [&] { return CtcModels::loadDirect(folder, CtcModelVariant::ctc110m); };
    auto first = std::async(std::launch::async, loadDirect);
    auto second = std::async(std::launch::async, loadDirect);
    EXPECT_TRUE(gate.waitForArrivals(2));
    // With both loads parked, there is one compiled copy per load and the given folder is still
    // untouched.
    EXPECT_EQ(testing::entryNamesIn(temporary).size(), 2u);
    EXPECT_EQ(testing::folderIdentity(folder), before);
    // Opening the gate lets both loads finish, and each future is given until the event deadline.
    gate.open();
    {
        // The block scope destroys the loaded models before the final checks, which need the
        // temporary folder to be empty again.
        std::vector<CtcModels> loaded;
        for (auto* load : {&first, &second}) {
            ASSERT_EQ(load->wait_for(testing::eventDeadline), std::future_status::ready);
            loaded.push_back(load->get());
        }
        for (const CtcModels& models : loaded) {
            EXPECT_EQ(CtcKeywordSpotter(models, vocab::ctcSpotBlankId).computeWithStagedModels(vocab::ctcSpotAudio(16000, {})).totalFrames,
                      10);
        }
        // Each load holds two compiled copies, one for the mel spectrogram and one for the
        // encoder, which makes four entries.
        EXPECT_EQ(testing::entryNamesIn(temporary).size(), 4u);
    }
    EXPECT_EQ(testing::folderIdentity(folder), before);
    EXPECT_TRUE(fs::is_empty(temporary));
}

TEST_F(CtcModelsTest, DownloadsAndLoadsFromAnEmptyCache) {
    testing::FakeRepository& repository = publish();
    // With no folder given and force false, download fills the default folder, tokenizer.json
    // included.
    const fs::path folder = CtcModels::download(std::nullopt, CtcModelVariant::ctc110m, false);
    EXPECT_EQ(folder, defaultFolder());
    EXPECT_TRUE(CtcModels::modelsExist(folder));
    EXPECT_TRUE(fs::exists(folder / "tokenizer.json"));
    const CtcModels models = CtcModels::load(folder, CtcModelVariant::ctc110m);
    EXPECT_EQ(models.vocabulary, vocab::ctcSpotVocabulary());
    EXPECT_EQ(models.variant, CtcModelVariant::ctc110m);

    // A complete folder needs no request.
    const auto fetched = repository.fetchedFiles().size();
    // The folder is already complete, so downloadAndLoad reuses it; the unchanged fetch count
    // proves that nothing was requested.
    EXPECT_EQ(CtcModels::downloadAndLoad(std::nullopt, CtcModelVariant::ctc110m).vocabulary.size(), 7u);
    EXPECT_EQ(repository.fetchedFiles().size(), fetched);
}

TEST_F(CtcModelsTest, BundlesWithoutVocabularyLoadButTheVocabularyIsMissing) {
    // Nothing is published: any request would fail.
    vocab::CtcSpotModelOptions withoutVocabulary;
    withoutVocabulary.vocabularyJson = Json();
    const fs::path folder = vocab::writeCtcSpotModelFolder(defaultFolder(CtcModelVariant::ctc06b), withoutVocabulary);
    // Download returns the existing folder without fetching even though vocab.json is absent, so
    // download does not treat the vocabulary as required; load does, and fails.
    EXPECT_EQ(CtcModels::download(std::nullopt, CtcModelVariant::ctc06b, false), folder);
    EXPECT_EQ(std::string(testing::errorThrownBy<AsrModelsError>([&] { CtcModels::load(folder, CtcModelVariant::ctc06b); }).what()),
              missingText("vocab.json", folder / "vocab.json"));

    // A folder of another name takes its bundles from the repository folder beside it.
    const fs::path other = folder.parent_path() / "mine";
    // The error still names vocab.json under the given folder, not under the repository folder.
    EXPECT_EQ(std::string(testing::errorThrownBy<AsrModelsError>([&] { CtcModels::load(other, CtcModelVariant::ctc06b); }).what()),
              missingText("vocab.json", other / "vocab.json"));
}

TEST_F(CtcModelsTest, ForcedDownloadRemovesOnlyTheRepositoryFolder) {
    testing::FakeRepository& repository = publish(CtcModelVariant::ctc06b);
    const fs::path repositoryFolder = defaultFolder(CtcModelVariant::ctc06b);
    testing::writeFileContents(repositoryFolder / "stale.bin", "old");
    const fs::path mine = repositoryFolder.parent_path() / "mine";
    testing::writeFileContents(mine / "notes.txt", "keep me");

    // With force set and a custom folder, download returns the custom folder but fetches into the
    // repository folder again. This clears the stale file there while the custom folder's own
    // files stay.
    EXPECT_EQ(CtcModels::download(mine, CtcModelVariant::ctc06b, true), mine);
    EXPECT_EQ(testing::readFileContents(mine / "notes.txt"), "keep me");
    EXPECT_FALSE(fs::exists(repositoryFolder / "stale.bin"));
    EXPECT_TRUE(CtcModels::modelsExist(repositoryFolder));
    EXPECT_FALSE(repository.fetchedFiles().empty());
}

TEST_F(CtcModelsTest, TextVocabularyGetsTheTokenizersIds) {
    publish();
    const fs::path file = service_.home().root() / "terms.txt";
    // The comment line is skipped, the leading spaces are trimmed, and the colon line gives a term
    // with two aliases.
    testing::writeFileContents(file, "# pets\ncat\n  dog: doggy, hound\n");
    const CtcVocabularyLoad loaded = CustomVocabularyContext::loadWithCtcTokens(file.string(), CtcModelVariant::ctc110m);
    ASSERT_EQ(loaded.vocab.terms.size(), 2u);
    // Text-format terms get weight 10 and their CTC token ids from the published tokenizer, while
    // the ordinary tokenIds stay absent.
    EXPECT_EQ(loaded.vocab.terms[0], CustomVocabularyTerm("cat", 10.0f, std::nullopt, std::nullopt, std::vector<int>{1}));
    EXPECT_EQ(loaded.vocab.terms[1], CustomVocabularyTerm("dog", 10.0f, std::vector<std::string>{"doggy", "hound"},
                                                          std::nullopt, std::vector<int>{2}));
    // The text format carries no settings, so the defaults apply.
    EXPECT_EQ(loaded.vocab.alpha, 0.5f);
    EXPECT_EQ(loaded.vocab.minCtcScore, -12.0f);
    EXPECT_EQ(loaded.vocab.minTermLength, 3);
    // The load also returns the models whose tokenizer produced the ids.
    EXPECT_EQ(loaded.models.vocabulary, vocab::ctcSpotVocabulary());

    // A missing vocabulary file throws; only std::exception is required.
    EXPECT_THROW(CustomVocabularyContext::loadWithCtcTokens((service_.home().root() / "absent.txt").string(),
                                                            CtcModelVariant::ctc110m),
                 std::exception);
}

}  // namespace
}  // namespace tessaro::ctc_models_tests
