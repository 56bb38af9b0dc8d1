/*
 * Exercises ParakeetLanguageModels, which turns a folder of model bundles plus a vocab.json into
 * loaded models, using the Mandarin CTC config and three trait structs that vary the encoder files
 * and the joint. The fixture's FakeRepositoryService supplies the models directory and a fake
 * server whose request count shows whether a download fetched anything. Most tests first fill a
 * folder with a complete set through writeCtcZhCnModelSet. Results are checked through returned
 * fields, thrown AsrModelsError cases and log entries collected with LogCapture.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/system/UserFolders.h"
#include "speech/ASR/Parakeet/SlidingWindow/CTC/CtcZhCnConfig.h"
#include "speech/ASR/Parakeet/SlidingWindow/CTC/ParakeetLanguageModels.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.h"
#include "tests/support/ExpectErrorCase.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/parakeet/CtcZhCnBundles.h"
#include "tests/support/repo/FakeRepositoryService.h"

namespace tessaro::parakeet_language_models_tests {
namespace {

namespace fs = std::filesystem;
namespace parakeet = testing::parakeet;
using platform::ml::ComputeUnits;
using platform::ml::ModelConfiguration;
using testing::failsWith;
using testing::LogCapture;
using ZhCnModels = ParakeetLanguageModels<CtcZhCnConfig>;

// Traits of languages that do not exist, stored in the Mandarin repository's folder.
struct Int8WithoutFp32Traits {
    // ZhCnModels is also expected to report blankId 7000. The derived traits below override single
    // members by hiding them, so they inherit every other value.
    static constexpr int blankId = 7000;
    // Naming the Mandarin repository makes these traits resolve to the same cache folder, so files
    // written by writeCtcZhCnModelSet serve them too.
    static constexpr Repo repository = Repo::parakeetCtcZhCn;
    static constexpr std::string_view languageLabel = "CTC test";
    static constexpr std::string_view loggerCategory = "CtcTestModels";
    static constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
    static constexpr std::string_view encoderFile = "Encoder-v2-int8.mlmodelc";
    static constexpr std::string_view decoderFile = "Decoder.mlmodelc";
    static constexpr std::string_view vocabularyFile = "vocab.json";
    // With no joint file here, WithJointTraits is the only traits type in these tests that loads a
    // joint.
    static constexpr std::optional<std::string_view> jointFile = std::nullopt;
    static constexpr bool supportsInt8Encoder = true;
    // With no full-precision file, a load with the 8-bit flag off still takes encoderFile, and the
    // log calls it fp32 (see EncoderChoiceAndPrecisionWords).
    static constexpr std::optional<std::string_view> encoderFp32File = std::nullopt;
};
// Names only the full-precision encoder and switches 8-bit support off, so loads log the precision
// as "default" whatever flag is passed.
struct WithoutInt8Traits : Int8WithoutFp32Traits {
    static constexpr std::string_view encoderFile = "Encoder-v1-fp32.mlmodelc";
    static constexpr bool supportsInt8Encoder = false;
};
// Adds a joint bundle and its own blank id. Tests use it to check that modelsExist then needs
// Joint.mlmodelc and that load returns the joint and blank id 12.
struct WithJointTraits : Int8WithoutFp32Traits {
    static constexpr int blankId = 12;
    static constexpr std::optional<std::string_view> jointFile = "Joint.mlmodelc";
};

class ParakeetLanguageModelsTest : public ::testing::Test {
protected:
    fs::path root() const { return service.modelsDirectory(); }
    // The folder the Mandarin repository resolves to under the models directory. Download returns
    // this path even when it is handed another folder.
    fs::path cacheFolder() const { return root() / "parakeet-ctc-zh-cn"; }
    // Staging area the fake repository is published from, kept outside the models directory.
    fs::path staging() const { return service.home().root() / "staging"; }

    testing::FakeRepositoryService service;
};

// Each case overwrites vocab.json inside a complete model set and reloads, so the vocabulary parse
// is the only thing that differs between cases.
TEST_F(ParakeetLanguageModelsTest, VocabularyForms) {
    parakeet::writeCtcZhCnModelSet(cacheFolder());
    const fs::path file = cacheFolder() / "vocab.json";
    // Every unparsable shape gives this same message, whether the top level is neither an array
    // nor a dictionary or an entry value is not a string.
    const std::string parseFailure =
        "Failed to load ASR models: Failed to parse vocab.json - expected array or dictionary format";
    // Arrays number tokens by position. Dictionary keys are read as signed integers, so "+3"
    // becomes 3. Keys that are not whole numbers, or are out of range ("x", "1.5", "",
    // "99999999999"), are skipped without failing. An empty array loads as an empty vocabulary.
    const struct {
        const char* text;
        ZhCnModels::Vocabulary expected;
        bool fails;
    } cases[] = {
        {R"(["a", "b", "c"])", {{0, "a"}, {1, "b"}, {2, "c"}}, false},
        {R"({"0": "a", "1": "b", "x": "c"})", {{0, "a"}, {1, "b"}}, false},
        {R"({"-2": "m", "+3": "p", "99999999999": "far", "1.5": "q", "": "e"})", {{-2, "m"}, {3, "p"}}, false},
        {"[]", {}, false},
        {"[1, 2, 3]", {}, true},
        {R"(["a", null])", {}, true},
        {R"({"0": 7})", {}, true},
        {"not json", {}, true},
        {R"("a text")", {}, true},
    };
    for (const auto& c : cases) {
        testing::writeFileContents(file, c.text);
        if (c.fails) {
            // Loads with the 8-bit flag set, no configuration (so the defaults apply) and an empty
            // last argument; the same call form recurs throughout.
            EXPECT_THAT([&] { ZhCnModels::load(cacheFolder(), true, std::nullopt, {}); }, failsWith(parseFailure))
                << c.text;
        } else {
            // Captured per case so the count covers only this load. For example, the dictionary
            // case with "x" dropped must log "with 2 tokens" exactly once.
            LogCapture capture(LogCapture::Streams::none);
            EXPECT_EQ(ZhCnModels::load(cacheFolder(), true, std::nullopt, {}).vocabulary, c.expected) << c.text;
            EXPECT_EQ(capture
                          .entriesContaining("Loaded CTC zh-CN vocabulary with " + std::to_string(c.expected.size()) +
                                             " tokens from " + file.string())
                          .size(),
                      1u)
                << c.text;
        }
    }

    // With the file gone, the failure becomes modelNotFound naming the missing path, instead of
    // the parse failure.
    fs::remove(file);
    try {
        ZhCnModels::load(cacheFolder(), true, std::nullopt, {});
        ADD_FAILURE() << "a missing vocabulary loaded";
    } catch (const AsrModelsError& error) {
        EXPECT_EQ(error.kind(), AsrModelsError::Case::modelNotFound);
        EXPECT_EQ(error.description(), "ASR model 'vocab.json' not found at: " + file.string());
    }
}

// Either encoder satisfies the check. The preprocessor, decoder and vocabulary are each required.
TEST_F(ParakeetLanguageModelsTest, PresenceCheck) {
    const struct {
        const char* name;
        std::vector<const char*> removed;
        bool exists;
    } cases[] = {
        {"everything", {}, true},
        {"the 8-bit encoder alone", {"Encoder-v1-fp32.mlmodelc"}, true},
        {"the full-precision encoder alone", {"Encoder-v2-int8.mlmodelc"}, true},
        {"neither encoder", {"Encoder-v2-int8.mlmodelc", "Encoder-v1-fp32.mlmodelc"}, false},
        {"no preprocessor", {"Preprocessor.mlmodelc"}, false},
        {"no decoder", {"Decoder.mlmodelc"}, false},
        {"no vocabulary", {"vocab.json"}, false},
    };
    for (const auto& c : cases) {
        // Each case gets its own folder named after it, so removals never leak between cases. The
        // "everything" folder is reused after the loop.
        const fs::path folder = root() / c.name;
        parakeet::writeCtcZhCnModelSet(folder);
        // remove_all, since bundles are directories.
        for (const char* name : c.removed) fs::remove_all(folder / name);
        EXPECT_EQ(ZhCnModels::modelsExist(folder), c.exists) << c.name;
    }
    // A file where a bundle folder belongs counts as well; the check only tests paths.
    const fs::path folder = root() / "everything";
    fs::remove_all(folder / "Decoder.mlmodelc");
    testing::writeFileContents(folder / "Decoder.mlmodelc", "");
    EXPECT_TRUE(ZhCnModels::modelsExist(folder));
    // Same folder, but these traits also require Joint.mlmodelc, which the model set does not
    // contain.
    EXPECT_FALSE(ParakeetLanguageModels<WithJointTraits>::modelsExist(folder));
}

TEST_F(ParakeetLanguageModelsTest, DownloadFetchesOnlyWhatIsMissingOrForced) {
    // Published before any download so that forced and later fetches have files to serve.
    auto& repository = parakeet::publishCtcZhCnRepository(service, staging());
    parakeet::writeCtcZhCnModelSet(cacheFolder());
    // A file outside the model set, used to show whether the folder gets wiped.
    testing::writeFileContents(cacheFolder() / "stale.txt", "old");

    {
        LogCapture capture(LogCapture::Streams::none);
        int progressCalls = 0;
        // Complete folder without force: the path comes back with no request and no progress
        // callback.
        EXPECT_EQ(ZhCnModels::download(cacheFolder(), true, false, false, [&](const auto&) { ++progressCalls; }),
                  cacheFolder());
        EXPECT_EQ(service.server().requestCount(), 0u);
        EXPECT_EQ(progressCalls, 0);
        EXPECT_EQ(capture.entriesContaining("CTC zh-CN models already present at: " + cacheFolder().string()).size(),
                  1u);
        // The same through downloadAndLoad.
        EXPECT_EQ(ZhCnModels::downloadAndLoad(cacheFolder(), true, std::nullopt, {}).vocabulary,
                  parakeet::zhCnTestVocabulary());
        EXPECT_EQ(service.server().requestCount(), 0u);
    }

    // Forced: the folder is removed and everything fetched again.
    std::vector<DownloadUtils::DownloadProgress> progress;
    // The fourth argument forces the download. The callback keeps every update so the last one can
    // be checked as complete.
    EXPECT_EQ(ZhCnModels::download(cacheFolder(), false, false, true,
                                   [&](const DownloadUtils::DownloadProgress& value) { progress.push_back(value); }),
              cacheFolder());
    // Forcing deletes the whole folder first, so the extra file is gone.
    EXPECT_FALSE(fs::exists(cacheFolder() / "stale.txt"));
    EXPECT_TRUE(ZhCnModels::modelsExist(cacheFolder()));
    EXPECT_FALSE(repository.fetchedFiles().empty());
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().fractionCompleted, 1.0);

    // Bundles present without the vocabulary: the catalogue asks for bundles only, so nothing is
    // fetched, and loading then misses the vocabulary.
    fs::remove(cacheFolder() / "vocab.json");
    // Reset so the request count reflects only the next download.
    service.server().clearRequests();
    EXPECT_EQ(ZhCnModels::download(cacheFolder(), true, true, false, {}), cacheFolder());
    EXPECT_EQ(service.server().requestCount(), 0u);
    testing::expectErrorCase<AsrModelsError>(AsrModelsError::Case::modelNotFound,
                                             [&] { ZhCnModels::load(cacheFolder(), true, std::nullopt, {}); });
}

// Loads with Config and checks two things: the chosen encoder bundle, and the precision word in
// the single "Loaded preprocessor, encoder (...)" log entry.
template <typename Config>
void expectEncoderChoice(const fs::path& folder, bool useInt8Encoder, const std::string& file,
                         const std::string& word) {
    LogCapture capture(LogCapture::Streams::none);
    const auto models = ParakeetLanguageModels<Config>::load(folder, useInt8Encoder, std::nullopt, {});
    EXPECT_EQ(models.encoder.bundlePath().filename(), file) << word;
    EXPECT_EQ(capture.entriesContaining("Loaded preprocessor, encoder (" + word + "), decoder").size(), 1u) << word;
}

TEST_F(ParakeetLanguageModelsTest, EncoderChoiceAndPrecisionWords) {
    parakeet::writeCtcZhCnModelSet(cacheFolder());
    expectEncoderChoice<CtcZhCnConfig>(cacheFolder(), true, "Encoder-v2-int8.mlmodelc", "int8");
    expectEncoderChoice<CtcZhCnConfig>(cacheFolder(), false, "Encoder-v1-fp32.mlmodelc", "fp32");
    // Without a full-precision file the 8-bit one is used, still called fp32.
    expectEncoderChoice<Int8WithoutFp32Traits>(cacheFolder(), false, "Encoder-v2-int8.mlmodelc", "fp32");
    // Without 8-bit support the flag is ignored.
    expectEncoderChoice<WithoutInt8Traits>(cacheFolder(), true, "Encoder-v1-fp32.mlmodelc", "default");
    expectEncoderChoice<WithoutInt8Traits>(cacheFolder(), false, "Encoder-v1-fp32.mlmodelc", "default");
    // All loads above read local files only.
    EXPECT_EQ(service.server().requestCount(), 0u);
}

TEST_F(ParakeetLanguageModelsTest, ConfigurationAndJoint) {
    parakeet::writeCtcZhCnModelSet(cacheFolder());
    LogCapture capture(LogCapture::Streams::none);

    // Only the compute units reach the models; the bundle keeps the configuration object given.
    const ModelConfiguration strict{ComputeUnits::cpuAndGPU, false};
    const auto models = ZhCnModels::load(cacheFolder(), true, strict, {});
    for (const auto* model : {&models.preprocessor, &models.encoder, &models.decoder}) {
        // Every model gets the requested compute units, but its second field is true even though
        // false was given.
        EXPECT_EQ(model->configuration(), (ModelConfiguration{ComputeUnits::cpuAndGPU, true}));
    }
    // The bundle keeps the configuration exactly as it was passed in.
    EXPECT_EQ(models.configuration, strict);
    EXPECT_EQ(models.blankId, 7000);
    EXPECT_FALSE(models.joint.has_value());
    EXPECT_EQ(capture.entriesContaining("Loading CTC zh-CN models from: " + cacheFolder().string()).size(), 1u);
    // The token count is the size of the test vocabulary written by writeCtcZhCnModelSet.
    EXPECT_EQ(capture.entriesContaining("Successfully loaded CTC zh-CN models with 6 tokens").size(), 1u);
    // Every entry that mentions the language label is logged under the config's logger category.
    for (const auto& entry : capture.entriesContaining("CTC zh-CN")) EXPECT_EQ(entry.category, "CtcZhCnModels");

    // A nullopt configuration falls back to defaultConfiguration(), which is CPU and Neural Engine
    // with the second field true.
    const auto defaults = ZhCnModels::load(cacheFolder(), true, std::nullopt, {});
    EXPECT_EQ(defaults.configuration, (ModelConfiguration{ComputeUnits::cpuAndNeuralEngine, true}));
    EXPECT_EQ(defaults.configuration, ZhCnModels::defaultConfiguration());
    EXPECT_EQ(ZhCnModels::defaultCacheDirectory(),
              platform::system::applicationSupportDirectory() / "Tessaro" / "Models" / "parakeet-ctc-zh-cn");

    // A copy of the decoder bundle serves as a loadable Joint.mlmodelc for WithJointTraits.
    fs::copy(cacheFolder() / "Decoder.mlmodelc", cacheFolder() / "Joint.mlmodelc", fs::copy_options::recursive);
    const auto withJoint = ParakeetLanguageModels<WithJointTraits>::load(cacheFolder(), true, std::nullopt, {});
    ASSERT_TRUE(withJoint.joint.has_value());
    EXPECT_EQ(withJoint.joint->bundlePath().filename(), "Joint.mlmodelc");
    EXPECT_EQ(withJoint.blankId, 12);
    // When a joint is loaded, the log line names it as a fourth model.
    EXPECT_EQ(capture.entriesContaining("Loaded preprocessor, encoder (int8), decoder, and joint").size(), 1u);
}

// Every operation works in the repository's folder beside the given one: models, vocabulary,
// presence check and forced removal come from one folder.
TEST_F(ParakeetLanguageModelsTest, AFolderOfAnotherNameUsesTheRepositoryFolderForEverything) {
    auto& repository = parakeet::publishCtcZhCnRepository(service, staging());
    // A folder whose name differs from the repository folder.
    const fs::path given = root() / "my-models";
    parakeet::writeCtcZhCnModelSet(given);
    // A distinct vocabulary, so reading from this folder would show in the result.
    testing::writeFileContents(given / "vocab.json", R"(["not", "these"])");

    // The given folder is complete, the repository folder empty: it is that one which is filled.
    EXPECT_EQ(ZhCnModels::download(given, true, false, false, {}), cacheFolder());
    EXPECT_FALSE(repository.fetchedFiles().empty());
    // Load also reads the repository folder, so the test vocabulary comes back rather than ["not",
    // "these"].
    EXPECT_EQ(ZhCnModels::load(given, true, std::nullopt, {}).vocabulary, parakeet::zhCnTestVocabulary());

    // A forced download removes and refills the repository folder and leaves the given one alone.
    testing::writeFileContents(cacheFolder() / "stale.txt", "old");
    const size_t fetched = repository.fetchedFiles().size();
    EXPECT_EQ(ZhCnModels::download(given, true, false, true, {}), cacheFolder());
    EXPECT_FALSE(fs::exists(cacheFolder() / "stale.txt"));
    EXPECT_TRUE(ZhCnModels::modelsExist(cacheFolder()));
    EXPECT_TRUE(fs::exists(given / "Decoder.mlmodelc"));
    // A forced download fetches again the same number of files as the first fetch.
    EXPECT_EQ(repository.fetchedFiles().size(), 2 * fetched);

    // The repository folder named with a trailing separator is itself.
    service.server().clearRequests();
    // With the trailing slash the path counts as the repository folder: the same path is returned
    // and no request is made.
    EXPECT_EQ(ZhCnModels::download(fs::path(cacheFolder().string() + "/"), true, false, false, {}), cacheFolder());
    EXPECT_EQ(ZhCnModels::load(fs::path(cacheFolder().string() + "/"), true, std::nullopt, {}).vocabulary,
              parakeet::zhCnTestVocabulary());
    EXPECT_EQ(service.server().requestCount(), 0u);
}

}  // namespace
}  // namespace tessaro::parakeet_language_models_tests
