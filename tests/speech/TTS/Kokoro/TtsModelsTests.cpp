/*
 * Tests TtsModels: where its cache root lives and when it is created, and how download fetches
 * Kokoro model bundles and G2P files from the fake repository. It also covers compiling the
 * requested variants and warming each one up with a single prediction on the synthetic backend.
 * The cache-root fixture points at .cache/tessaro under a temporary home. The download fixture
 * publishes a repository whose two model sets record their predictions, so warm-up inputs can be
 * read back. Compile and warm-up log lines show the order in which variants were handled.
 */
#include "speech/TTS/Kokoro/TtsModels.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/PlatformError.h"
#include "platform/ml/Float16.h"
#include "speech/TTS/Kokoro/KokoroSynthesizer.h"
#include "speech/DownloadUtils.h"
#include "speech/Shared/Error.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/ml/MultiArrayTesting.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/repo/FakeRepositoryService.h"
#include "tests/support/repo/FolderContents.h"
#include "tests/support/tts/KokoroRepository.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

class TtsCacheRootTest : public ::testing::Test {
protected:
    // cacheDirectoryURL is expected to resolve to root() under the temporary home's cache folder.
    fs::path cache() const { return home_.home() / ".cache"; }
    fs::path root() const { return cache() / "tessaro"; }

    testing::TemporaryHome home_;
};

// Creating the root also creates the missing .cache above it, while kokoroDirectory only computes
// its path.
TEST_F(TtsCacheRootTest, MissingRootIsMadeWithItsCacheFolder) {
    fs::remove_all(cache());
    EXPECT_EQ(TtsModels::cacheDirectoryURL(), root());
    EXPECT_TRUE(fs::is_directory(root()));
    EXPECT_EQ(TtsModels::kokoroDirectory(), root() / "Models" / "kokoro");
    EXPECT_FALSE(fs::exists(root() / "Models"));  // only the root is made
}

TEST_F(TtsCacheRootTest, PresentRootOrPlainFileIsLeftAsItIs) {
    fs::create_directories(root());
    std::ofstream(root() / "kept") << "kept";
    // A zero write time shows the call left the existing directory untouched, since creating
    // anything inside it would change that time.
    fs::last_write_time(root(), fs::file_time_type{});
    EXPECT_EQ(TtsModels::cacheDirectoryURL(), root());
    EXPECT_EQ(fs::last_write_time(root()), fs::file_time_type{});
    EXPECT_EQ(testing::regularFilesUnder(root()), std::set<std::string>{"kept"});

    fs::remove_all(root());
    // A plain file at the root path is returned as it is, with no error and no replacement.
    std::ofstream(root()) << "a file";
    EXPECT_EQ(TtsModels::cacheDirectoryURL(), root());
    EXPECT_TRUE(fs::is_regular_file(root()));
}

TEST_F(TtsCacheRootTest, FolderThatCannotBeMadeIsThePlatformError) {
    fs::remove_all(cache());
    // A file where .cache should be makes creating the root fail, and the platform's exception
    // passes through.
    std::ofstream(cache()) << "blocks the folder";
    EXPECT_THROW(TtsModels::cacheDirectoryURL(), platform::foundation::PlatformException);
}

using Variant = TtsModels::Variant;
using testing::tts::KokoroModelSetOptions;

// Messages of the entries whose message starts with the prefix, in log order.
std::vector<std::string> messagesStartingWith(const testing::LogCapture& capture, const std::string& prefix) {
    std::vector<std::string> found;
    // entriesContaining matches anywhere in a message; the rfind check keeps only messages that
    // start with the prefix.
    for (const auto& entry : capture.entriesContaining(prefix)) {
        if (entry.message.rfind(prefix, 0) == 0) found.push_back(entry.message);
    }
    return found;
}

// The warm-up lines without their times, e.g. "5s".
std::vector<std::string> warmedUp(const testing::LogCapture& capture) {
    std::vector<std::string> variants;
    for (const auto& message : messagesStartingWith(capture, "Warm-up completed for ")) {
        // For example, 'Warm-up completed for 15s in 0.12s' leaves '15s in 0.12s', and the text
        // before the first space, '15s', is kept.
        const std::string rest = message.substr(std::string("Warm-up completed for ").size());
        EXPECT_NE(rest.find(" in "), std::string::npos) << message;
        EXPECT_EQ(rest.back(), 's') << message;
        variants.push_back(rest.substr(0, rest.find(' ')));
    }
    return variants;
}

class TtsModelsDownloadTest : public ::testing::Test {
protected:
    // Every publish turns on recording for both model sets whatever the caller passed, then clears
    // the backend's recorded calls so only predictions made by download are seen.
    void publish(KokoroModelSetOptions models = {}) {
        models.fiveSecond.record = true;
        models.fifteenSecond.record = true;
        contents_.kokoroModels = models;
        testing::tts::publishKokoroRepository(service_, service_.home().root() / "staging", contents_);
        testing::SyntheticBackend::install().clearRecordedCalls();
    }

    // Predictions the synthetic backend recorded for the given model, in order.
    std::vector<testing::SyntheticBackend::RecordedCall> calls(const char* model) const {
        return testing::SyntheticBackend::install().recordedCalls(model);
    }

    testing::tts::KokoroRepositoryContents contents_;
    testing::FakeRepositoryService service_;
};

TEST_F(TtsModelsDownloadTest, AnEmptyCacheGetsBothVariantsAndTheG2PFilesInModelsKokoro) {
    publish();
    testing::LogCapture capture;
    const TtsModels models = TtsModels::download();
    EXPECT_EQ(models.availableVariants(), (std::set<Variant>{Variant::fiveSecond, Variant::fifteenSecond}));
    ASSERT_TRUE(models.model(Variant::fifteenSecond).has_value());
    // The 15 s model takes 40 tokens and the 5 s model 20, as inferred from each compiled model.
    EXPECT_EQ(KokoroSynthesizer::inferTokenLength(*models.model(Variant::fifteenSecond)), 40);
    EXPECT_EQ(KokoroSynthesizer::inferTokenLength(models.kokoroModels.at(Variant::fiveSecond)), 20);

    // With the default directory, everything lands in the Kokoro cache folder of the service home.
    const auto files = testing::regularFilesUnder(testing::tts::kokoroCacheFolder(service_.home()));
    for (const char* expected : {"kokoro_21_5s.mlmodelc/coremldata.bin", "kokoro_21_15s.mlmodelc/coremldata.bin",
                                 "G2PEncoder.mlmodelc/coremldata.bin", "G2PDecoder.mlmodelc/coremldata.bin",
                                 "MultilingualG2PEncoder.mlmodelc/coremldata.bin",
                                 "MultilingualG2PDecoder.mlmodelc/coremldata.bin", "g2p_vocab.json"}) {
        EXPECT_TRUE(files.contains(expected)) << expected;
    }
    // Without a hint, 5s is warmed before 15s, with one prediction each.
    EXPECT_EQ(warmedUp(capture), (std::vector<std::string>{"5s", "15s"}));
    EXPECT_EQ(calls(testing::tts::kokoroFiveSecondModel).size(), 1u);
    EXPECT_EQ(calls(testing::tts::kokoroFifteenSecondModel).size(), 1u);
}

TEST_F(TtsModelsDownloadTest, RequestedVariantsChooseTheBundlesTheirOrderAndTheHint) {
    publish();
    // Without a hint or with an empty set both variants load, 5 s first; a single variant loads
    // alone; the full set loads 15 s first.
    const struct {
        std::string label;
        std::optional<std::set<Variant>> variants;
        std::vector<std::string> compiled;  // bundles loaded, in order
        std::vector<std::string> warmed;
    } cases[] = {
        {"none", std::nullopt, {"kokoro_21_5s.mlmodelc", "kokoro_21_15s.mlmodelc"}, {"5s", "15s"}},
        {"empty", std::set<Variant>{}, {"kokoro_21_5s.mlmodelc", "kokoro_21_15s.mlmodelc"}, {"5s", "15s"}},
        {"5 s only", std::set<Variant>{Variant::fiveSecond}, {"kokoro_21_5s.mlmodelc"}, {"5s"}},
        {"15 s only", std::set<Variant>{Variant::fifteenSecond}, {"kokoro_21_15s.mlmodelc"}, {"15s"}},
        {"both", std::set<Variant>{Variant::fiveSecond, Variant::fifteenSecond},
         {"kokoro_21_15s.mlmodelc", "kokoro_21_5s.mlmodelc"}, {"15s", "5s"}},
    };
    int index = 0;
    for (const auto& c : cases) {
        // A fresh models folder per case, so each downloads what its hint requires.
        const auto directory = service_.home().root() / ("models" + std::to_string(index++));
        testing::LogCapture capture;
        // The repository argument is not consulted.
        const TtsModels models = TtsModels::download(c.variants, "someone/other-repository", directory,
                                                     platform::ml::ComputeUnits::cpuOnly);
        std::vector<std::string> compiled;
        for (const auto& message : messagesStartingWith(capture, "Compiled model ")) {
            // 'Compiled model ' is 15 characters long, so the bundle name runs from index 15 to
            // the next space.
            compiled.push_back(message.substr(15, message.find(' ', 15) - 15));
        }
        EXPECT_EQ(compiled, c.compiled) << c.label;
        EXPECT_EQ(warmedUp(capture), c.warmed) << c.label;
        EXPECT_EQ(models.kokoroModels.size(), c.compiled.size()) << c.label;
        for (const auto& [variant, model] : models.kokoroModels) {
            EXPECT_EQ(model.configuration().computeUnits, platform::ml::ComputeUnits::cpuOnly) << c.label;
        }
        // A single variant's hint leaves the other bundle on the server.
        const auto files = testing::regularFilesUnder(directory / "kokoro");
        for (const char* bundle : {"kokoro_21_5s.mlmodelc", "kokoro_21_15s.mlmodelc"}) {
            const bool expected = std::find(c.compiled.begin(), c.compiled.end(), bundle) != c.compiled.end();
            EXPECT_EQ(files.contains(std::string(bundle) + "/coremldata.bin"), expected) << c.label << " " << bundle;
        }
        EXPECT_TRUE(files.contains("G2PEncoder.mlmodelc/coremldata.bin")) << c.label;
        // Passing a directory keeps the download out of the default cache folder.
        EXPECT_FALSE(std::filesystem::exists(testing::tts::kokoroCacheFolder(service_.home()))) << c.label;
    }
}

TEST_F(TtsModelsDownloadTest, MissingBundlesAreReportedFifteenSecondFirst) {
    KokoroModelSetOptions models;
    models.writeFiveSecond = false;
    models.writeFifteenSecond = false;
    publish(models);
    const auto error = testing::errorThrownBy<DownloadUtils::HuggingFaceDownloadError>([] { TtsModels::download(); });
    // With both bundles absent, the error names the 15 s bundle, so that bundle is checked first.
    EXPECT_EQ(std::string(error.what()), "Model file not found: kokoro_21_15s.mlmodelc");
}

TEST_F(TtsModelsDownloadTest, WarmUpFeedsZerosOnesThePhasesShapeAndNoiseOnlyWhenDeclared) {
    KokoroModelSetOptions models;
    // The 5 s model declares a phase shape and a noise input; the 15 s option is reset, yet its
    // random_phases still arrive with shape {1, 9}, as the expectations below show.
    models.fiveSecond.randomPhasesShape = std::vector<int64_t>{1, 4};
    models.fiveSecond.declaresSourceNoise = true;
    models.fifteenSecond.randomPhasesShape.reset();
    publish(models);
    TtsModels::download();

    const auto five = calls(testing::tts::kokoroFiveSecondModel);
    const auto fifteen = calls(testing::tts::kokoroFifteenSecondModel);
    ASSERT_EQ(five.size(), 1u);
    ASSERT_EQ(fifteen.size(), 1u);
    const struct {
        const platform::ml::DictionaryFeatureProvider& inputs;
        int64_t tokens;
        std::vector<int64_t> phasesShape;
    } expectations[] = {{five[0].inputs, 20, {1, 4}}, {fifteen[0].inputs, 40, {1, 9}}};
    // Warm-up input: input_ids all zeros and attention_mask all ones over the token length, ref_s
    // eight zeros of shape {1, 8}, and random_phases zeros in the declared shape.
    for (const auto& e : expectations) {
        const auto ids = e.inputs.multiArray("input_ids");
        const auto mask = e.inputs.multiArray("attention_mask");
        const auto reference = e.inputs.multiArray("ref_s");
        const auto phases = e.inputs.multiArray("random_phases");
        ASSERT_TRUE(ids && mask && reference && phases);
        EXPECT_EQ(ids->shape(), (std::vector<int64_t>{1, e.tokens}));
        EXPECT_EQ(testing::multiArrayValues(*ids), std::vector<double>(e.tokens, 0.0));
        EXPECT_EQ(testing::multiArrayValues(*mask), std::vector<double>(e.tokens, 1.0));
        EXPECT_EQ(reference->shape(), (std::vector<int64_t>{1, 8}));
        EXPECT_EQ(testing::multiArrayValues(*reference), std::vector<double>(8, 0.0));
        EXPECT_EQ(phases->shape(), e.phasesShape);
        EXPECT_EQ(testing::multiArrayValues(*phases), std::vector<double>(e.phasesShape[1], 0.0));
    }
    // No source_noise is fed unless the model declares it.
    EXPECT_FALSE(fifteen[0].inputs.featureValue("source_noise").has_value());

    const auto noise = five[0].inputs.multiArray("source_noise");
    ASSERT_TRUE(noise.has_value());
    // The noise is float16 of shape {1, 120000, 9}, which is 1,080,000 values.
    ASSERT_EQ(noise->shape(), (std::vector<int64_t>{1, 120000, 9}));
    ASSERT_EQ(noise->dataType(), platform::ml::MultiArrayDataType::float16);
    const auto* values = noise->data<platform::ml::Float16>();
    // Bounds start outside [-1, 1], so the first value replaces both.
    float lowest = 2;
    float highest = -2;
    for (int64_t i = 0; i < noise->count(); ++i) {
        lowest = std::min(lowest, platform::ml::toFloat(values[i]));
        highest = std::max(highest, platform::ml::toFloat(values[i]));
    }
    // 1,080,000 uniform draws reach within 1% of both ends (a miss has a chance of 0.99^1080000).
    EXPECT_GE(lowest, -1.0f);
    EXPECT_LT(lowest, -0.98f);
    EXPECT_LE(highest, 1.0f);
    EXPECT_GT(highest, 0.98f);
}

// A prediction that throws and a random_phases size of 2^30 both end as warnings; download still
// returns both variants.
TEST_F(TtsModelsDownloadTest, AFailingWarmUpIsOneWarningAndTheModelsStillCome) {
    KokoroModelSetOptions models;
    models.fiveSecond.output = testing::tts::KokoroOutput::failPrediction;
    // A declared size beyond what any Kokoro model takes is refused before it is allocated.
    models.fifteenSecond.randomPhasesShape = std::vector<int64_t>{1, int64_t{1} << 30};
    publish(models);
    testing::LogCapture capture;
    const TtsModels loaded = TtsModels::download();
    EXPECT_EQ(loaded.availableVariants(), (std::set<Variant>{Variant::fiveSecond, Variant::fifteenSecond}));
    const auto warnings = messagesStartingWith(capture, "Warm-up prediction failed for variant ");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].rfind("Warm-up prediction failed for variant 5s: ", 0), 0u) << warnings[0];
    EXPECT_NE(warnings[0].find("synthetic Kokoro failure"), std::string::npos) << warnings[0];
    EXPECT_EQ(warnings[1].rfind("Warm-up prediction failed for variant 15s: ", 0), 0u) << warnings[1];
    EXPECT_NE(warnings[1].find("exceeds"), std::string::npos) << warnings[1];
    // The oversized 15 s input is refused before any prediction reaches the backend.
    EXPECT_EQ(calls(testing::tts::kokoroFifteenSecondModel).size(), 0u);
    // Warm-up completion is still logged for both variants, even though each warm-up failed.
    EXPECT_EQ(warmedUp(capture), (std::vector<std::string>{"5s", "15s"}));
    // The warning also reaches standard error, tagged with its level and category.
    EXPECT_NE(capture.standardErrorText().find("[WARN] [Tessaro.TtsModels] Warm-up prediction failed for variant 5s"),
              std::string::npos);
}

}  // namespace
}  // namespace tessaro
