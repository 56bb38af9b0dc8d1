/*
 * Tests for the Mandarin text path of KokoroAne, run against a fake model repository behind a
 * scripted server and a synthetic ML backend. Each test publishes the Mandarin repository, then
 * drives a manager or a model store. It checks the phonemes that reached the model chain, the G2P
 * build's log lines, the count of server requests and the files on disk. The G2P pipeline is built
 * on the first hanzi text a loaded Mandarin store sees and is kept until cleanup; the custom
 * lexicon lives in the store and is handed to each build and to the built pipeline when replaced.
 * Missing or broken optional assets (jieba HMM tables, g2pW) only drop that part with a log line,
 * while a dictionary that cannot be had is thrown.
 */
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/CancellationScope.h"
#include "platform/ml/FeatureProvider.h"
#include "platform/ml/ModelBackend.h"
#include "speech/Shared/AssetDownloader.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinBertTokenizer.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphoneCatalog.h"
#include "speech/TTS/KokoroAne/KokoroAneError.h"
#include "speech/TTS/KokoroAne/KokoroAneManager.h"
#include "speech/TTS/KokoroAne/Pipeline/KokoroAneModelStore.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ThrownError.h"
#include "tests/support/Waiting.h"
#include "tests/support/ml/ModelBundleBuilder.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/repo/FakeRepositoryService.h"
#include "tests/support/tts/KokoroAneZhRepository.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using testing::errorThrownBy;

// Every g2pW failure log line ends with this, so the expected lines are built as the reason
// followed by it.
constexpr const char* dictOnlyTail = " — Mandarin G2P will run dict-only";

// The description of what the call throws, as a log line quotes it.
std::string descriptionOfFailure(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return describeError(error);
    }
    // Non-fatal, so the case goes on; an expected log line built from the empty description then
    // asks for an empty reason.
    ADD_FAILURE() << "the call did not fail";
    return {};
}

class KokoroAneMandarinPathTest : public ::testing::Test {
protected:
    // Clearing the recorded calls keeps the recorded input ids and g2pW targets of earlier tests
    // out of this one's checks.
    KokoroAneMandarinPathTest() { testing::SyntheticBackend::install().clearRecordedCalls(); }

    void publish() {
        // Must follow any change to contents_, since the repository is published from them; until
        // then repository_ stays null.
        repository_ = &testing::tts::publishKokoroAneZhRepository(service_, service_.home().root() / "staging", contents_);
    }
    fs::path root() const { return service_.modelsDirectory(); }
    // The true argument selects the Mandarin variant's folder under the models directory.
    fs::path mandarin() const { return testing::tts::kokoroAneFolder(root(), true); }
    // Tests compare this before and after a step to show whether that step downloaded anything.
    size_t requests() { return service_.server().requestCount(); }
    // The phonemes whose ids the chain received last.
    std::string spoken() const { return contents_.phonemes(testing::tts::lastKokoroAneInputIds()); }
    // Each finished pipeline build logs one such line, so the count is the number of builds.
    static size_t builds(const testing::LogCapture& capture) {
        return capture.entriesContaining("Loaded Mandarin G2P (").size();
    }

    testing::tts::KokoroAneZhRepositoryContents contents_;
    testing::FakeRepositoryService service_;
    testing::FakeRepository* repository_ = nullptr;
};

TEST_F(KokoroAneMandarinPathTest, AMandarinManagerFromAnEmptyCacheSpeaksHanzi) {
    publish();
    // No models directory is given, so the files land under the service home's synthesis models
    // folder, checked below.
    KokoroAneManager manager(KokoroAneVariant::mandarin);
    testing::LogCapture capture;
    manager.synthesize("你好");
    // ㄋ 1, ㄧ 2, ㄏ 3, ㄠ 4 and the digits 1 to 5 as 5 to 9: nǐ hǎo with the first third tone
    // raised by sandhi.
    EXPECT_EQ(testing::tts::lastKokoroAneInputIds(), (std::vector<int32_t>{0, 1, 2, 6, 3, 4, 7, 0}));
    EXPECT_EQ(spoken(), "ㄋㄧ2ㄏㄠ3");
    // The HMM tables and g2pW were both loaded on this first build, which fetched them along with
    // the dictionary.
    EXPECT_EQ(capture.entriesContaining("Loaded jieba HMM tables (emit chars=2)").size(), 1u);
    EXPECT_EQ(capture.entriesContaining("Loaded Mandarin G2P (phrases=1, singles=2, jieba=true, g2pw=on)").size(), 1u);
    const fs::path zh = testing::tts::kokoroAneFolder(testing::tts::synthesisModelsFolder(service_.home()), true);
    for (const char* file : {"g2p/pinyin_single.bin", "g2p/pinyin_phrases.bin", "g2p/jieba_hmm_start.bin",
                             "g2p/jieba_hmm_trans.bin", "g2p/jieba_hmm_emit.bin", "g2pw/vocab.txt",
                             "g2pw/POLYPHONIC_CHARS.txt"}) {
        EXPECT_TRUE(fs::is_regular_file(zh / file)) << file;
    }

    // 好 alone is left to g2pW, whose table reads it hào; it was asked about the token after [CLS].
    const size_t before = requests();
    manager.synthesize("好");
    EXPECT_EQ(spoken(), "ㄏㄠ4");
    EXPECT_EQ(testing::tts::recordedG2pwTargets(), (std::vector<int32_t>{1}));
    // The second text is served by the kept pipeline: no download and, below, no second build.
    EXPECT_EQ(requests(), before);
    EXPECT_EQ(builds(capture), 1u);
}

TEST_F(KokoroAneMandarinPathTest, WithoutTheOptionalAssetsThePipelineIsStillBuiltAndKept) {
    // Without the HMM tables and g2pW files, only the two dictionary files can be fetched.
    contents_.withoutOptionalAssets();
    publish();
    KokoroAneManager manager(KokoroAneVariant::mandarin, std::nullopt, root());
    // initialize loads the models only; the G2P pipeline is still built by the first hanzi text,
    // so its requests are counted from here.
    manager.initialize();
    const size_t beforeBuild = requests();
    testing::LogCapture capture;
    manager.synthesize("好");
    EXPECT_EQ(spoken(), "ㄏㄠ3");  // the dictionary's first reading
    EXPECT_EQ(capture.entriesContaining("Jieba HMM asset 'jieba_hmm_start.bin' unavailable (Unexpected response "
                                        "(status 404) while downloading jieba HMM asset jieba_hmm_start.bin); HMM "
                                        "segmentation disabled.").size(), 1u);
    EXPECT_EQ(capture.entriesContaining(std::string("g2pW asset 'vocab.txt' unavailable (Unexpected response (status "
                                                    "404) while downloading Mandarin g2pW asset vocab.txt)") +
                                        dictOnlyTail).size(), 1u);
    EXPECT_EQ(capture.entriesContaining("Loaded Mandarin G2P (phrases=1, singles=2, jieba=false, g2pw=off)").size(), 1u);
    EXPECT_TRUE(testing::tts::recordedG2pwTargets().empty());
    // Both dictionary files, then the first HMM table and the first g2pW file, each refused.
    EXPECT_EQ(requests(), beforeBuild + 4);

    // Kept as it was built: nothing is fetched again, even for a text that reaches the HMM.
    const size_t afterBuild = requests();
    manager.synthesize("你好");
    EXPECT_EQ(spoken(), "ㄋㄧ2ㄏㄠ3");
    const MandarinG2P pipeline = manager.store()->mandarinG2PPipeline();
    // The kept pipeline has neither part, so the earlier refusals are not retried on later texts.
    EXPECT_EQ(pipeline.jiebaHmm(), nullptr);
    EXPECT_EQ(pipeline.g2pw(), nullptr);
    EXPECT_EQ(requests(), afterBuild);
    EXPECT_EQ(builds(capture), 1u);
}

TEST_F(KokoroAneMandarinPathTest, TheLexiconBeforeTheBuildAfterItAndAfterCleanup) {
    publish();
    KokoroAneManager manager(KokoroAneVariant::mandarin, std::nullopt, root());
    testing::LogCapture capture;
    // Set before any build, so the first build takes it; its tone 1 readings override both the
    // dictionary and the third-tone sandhi.
    manager.setMandarinCustomLexicon(MandarinCustomLexicon::parse("你好 ni1 hao1\n"));
    manager.synthesize("你好");
    EXPECT_EQ(spoken(), "ㄋㄧ1ㄏㄠ1");
    EXPECT_EQ(builds(capture), 1u);

    // Replaced in the built pipeline: no rebuild, no request.
    const MandarinCustomLexicon replaced = MandarinCustomLexicon::parse("你好 @ㄋㄧ5 hao4\n");
    const size_t before = requests();
    // Replacing the lexicon updates the built pipeline in place, as the next check on the store's
    // pipeline shows.
    manager.setMandarinCustomLexicon(replaced);
    manager.synthesize("你好");
    EXPECT_EQ(spoken(), "ㄋㄧ5ㄏㄠ4");
    EXPECT_EQ(manager.store()->mandarinG2PPipeline().customLexicon(), replaced);
    EXPECT_EQ(builds(capture), 1u);
    EXPECT_EQ(requests(), before);

    // Cleanup drops the pipeline, not the lexicon: the rebuilt one has the last lexicon set.
    manager.cleanup();
    // cleanup leaves the store's lexicon, so the next build starts from it.
    EXPECT_EQ(manager.store()->mandarinCustomLexicon(), replaced);
    manager.synthesize("你好");
    EXPECT_EQ(spoken(), "ㄋㄧ5ㄏㄠ4");
    EXPECT_EQ(builds(capture), 2u);

    // With an empty lexicon the dictionary and sandhi reading of the first test return.
    manager.setMandarinCustomLexicon(MandarinCustomLexicon::empty());
    manager.synthesize("你好");
    EXPECT_EQ(spoken(), "ㄋㄧ2ㄏㄠ3");
}

TEST_F(KokoroAneMandarinPathTest, ALexiconSetWhileTheDictionaryDownloadsIsThePipelines) {
    publish();
    KokoroAneModelStore store(root(), {}, KokoroAneVariant::mandarin);
    store.loadIfNeeded();
    testing::Gate gate;
    const std::string body = repository_->contents("ANE-zh/assets/pinyin_single.bin");
    // The handler stops at the gate until it is opened, holding the build in the middle of the
    // singles download.
    service_.server().route(repository_->fileRoute("ANE-zh/assets/pinyin_single.bin"),
                            [&](const testing::RecordedRequest&) {
                                gate.pass();
                                return testing::ScriptedResponse::text(200, body);
                            });
    std::optional<MandarinG2P> built;
    std::thread builder([&] { built = store.mandarinG2PPipeline(); });
    ASSERT_TRUE(gate.waitForArrivals(1));
    // The store is not held across the download.
    const MandarinCustomLexicon lexicon = MandarinCustomLexicon::parse("好 hao3\n");
    // If the store were held across the download this call would block until the gate opened, and
    // the test would hang.
    store.setMandarinCustomLexicon(lexicon);
    gate.open();
    builder.join();
    ASSERT_TRUE(built.has_value());
    // The build picks up a lexicon set while it was downloading, and the store keeps that same
    // pipeline.
    EXPECT_EQ(built->customLexicon(), lexicon);
    EXPECT_EQ(store.mandarinG2PPipeline().customLexicon(), lexicon);
}

TEST_F(KokoroAneMandarinPathTest, ARequestWaitingForG2pwHoldsNeitherTheStoreNorTheNextLexicon) {
    publish();
    KokoroAneManager manager(KokoroAneVariant::mandarin, std::nullopt, root());
    manager.store()->loadIfNeeded();
    manager.store()->mandarinG2PPipeline();
    testing::Gate gate;
    // Runs at each g2pW prediction, so the request is parked inside g2pW while the main thread
    // works.
    testing::ScopedPredictionHook hold("g2pw", [&](const platform::ml::FeatureProvider&) { gate.pass(); });
    std::vector<int32_t> waitedIds;
    std::thread request([&] {
        manager.synthesize("好");
        waitedIds = testing::tts::lastKokoroAneInputIds();
    });
    ASSERT_TRUE(gate.waitForArrivals(1));
    // The pipeline runs outside the store; a lexicon set now is for the requests that follow.
    const bool late = testing::runWithDeadline(
        [&] {
            EXPECT_TRUE(manager.isAvailable());
            manager.setMandarinCustomLexicon(MandarinCustomLexicon::parse("好 hao1\n"));
        },
        [&] { gate.open(); });
    EXPECT_FALSE(late);
    gate.open();
    request.join();
    // The parked request keeps g2pW's reading; the lexicon set during it affects only the next
    // request.
    EXPECT_EQ(contents_.phonemes(waitedIds), "ㄏㄠ4");
    manager.synthesize("好");
    EXPECT_EQ(spoken(), "ㄏㄠ1");
}

TEST_F(KokoroAneMandarinPathTest, OnlyALoadedMandarinStoreBuildsThePipeline) {
    publish();
    KokoroAneModelStore english(root(), {}, KokoroAneVariant::english);
    KokoroAneModelStore zh(root(), {}, KokoroAneVariant::mandarin);
    // A lambda, so the same check can be repeated after the English store is loaded.
    const auto notMandarin = [&] { return errorThrownBy<KokoroAneError>([&] { english.mandarinG2PPipeline(); }); };
    EXPECT_STREQ(notMandarin().what(),
                 "KokoroAne input processing failed: Mandarin G2P requested on a non-mandarin store");
    const auto notLoaded = errorThrownBy<KokoroAneError>([&] { zh.mandarinG2PPipeline(); });
    EXPECT_EQ(notLoaded.kind(), KokoroAneError::Case::modelNotLoaded);
    EXPECT_EQ(notLoaded.detail(), "Mandarin G2P (repo not initialized)");
    // Neither refusal reaches the server.
    EXPECT_EQ(requests(), 0u);

    english.loadIfNeeded();
    const size_t loaded = requests();
    EXPECT_EQ(notMandarin().kind(), KokoroAneError::Case::inputProcessingFailed);
    EXPECT_EQ(requests(), loaded);
    // Loading the English store never creates the Mandarin folder.
    EXPECT_FALSE(fs::exists(mandarin()));

    // The lexicon is kept on either variant.
    const MandarinCustomLexicon lexicon = MandarinCustomLexicon::parse("好 hao3\n");
    KokoroAneManager manager(KokoroAneVariant::english, std::nullopt, root());
    manager.setMandarinCustomLexicon(lexicon);
    EXPECT_EQ(manager.store()->mandarinCustomLexicon(), lexicon);
}

TEST_F(KokoroAneMandarinPathTest, TextWithoutHanziIsTakenAsPhonemesWithoutThePipeline) {
    publish();
    KokoroAneManager manager(KokoroAneVariant::mandarin, std::nullopt, root());
    testing::LogCapture capture;
    // Bopomofo, Latin letters and the CJK punctuation are outside the two hanzi ranges.
    for (const std::string text : {"ㄋㄧ3 ㄏㄠ3.", "ㄋ,ㄧ。"}) {
        manager.synthesize(text);
        // Text with no hanzi is mapped character by character to ids, with no G2P.
        EXPECT_EQ(testing::tts::lastKokoroAneInputIds(), contents_.ids(text)) << text;
    }
    // No pipeline was built, so nothing was fetched for it.
    EXPECT_EQ(builds(capture), 0u);
    // The dictionary's folder is made before anything is fetched into it.
    EXPECT_FALSE(fs::exists(mandarin() / "g2p"));
}

TEST_F(KokoroAneMandarinPathTest, ADictionaryThatCannotBeHadIsThrownAndNothingIsKept) {
    // The phrases file is then answered with 404, and that error is thrown unchanged.
    contents_.assets.erase("assets/pinyin_phrases.bin");
    publish();
    KokoroAneModelStore store(root(), {}, KokoroAneVariant::mandarin);
    store.loadIfNeeded();
    EXPECT_EQ(errorThrownBy<AssetDownloader::Error>([&] { store.mandarinG2PPipeline(); }).statusCode(), 404);

    // A cut singles file on disk fails to parse, every time, until it is whole.
    testing::writeFileContents(mandarin() / "g2p" / "pinyin_phrases.bin",
                               testing::tts::pinyinPhrasesBytes({{"你好", {"nǐ", "hǎo"}}}));
    const std::string singles = contents_.assets.at("assets/pinyin_single.bin");
    // The first five bytes only, too short to parse.
    testing::writeFileContents(mandarin() / "g2p" / "pinyin_single.bin", singles.substr(0, 5));
    EXPECT_THROW(store.mandarinG2PPipeline(), MandarinPinyinDict::LoadError);
    // The parse failure is not remembered: the second call reads the file again and fails again.
    EXPECT_THROW(store.mandarinG2PPipeline(), MandarinPinyinDict::LoadError);
    testing::writeFileContents(mandarin() / "g2p" / "pinyin_single.bin", singles);
    // Once the file is whole the next call builds the pipeline from the files on disk.
    EXPECT_EQ(store.mandarinG2PPipeline().phonemize("你好"), "ㄋㄧ2ㄏㄠ3");
}

TEST_F(KokoroAneMandarinPathTest, OptionalAssetsThatDoNotLoadLeaveTheFrontEndSimpler) {
    // Fifteen zero bytes, served as the emission table; the expected log quotes the error these
    // bytes give when parsed on their own.
    const std::string badEmit(15, '\0');
    const std::string hmmFailure = descriptionOfFailure([&] {
        const auto tables = testing::tts::KokoroAneZhRepositoryContents::defaultAssets();
        MandarinJiebaHmmTables(tables.at("assets/jieba_hmm_start.bin"), tables.at("assets/jieba_hmm_trans.bin"), badEmit);
    });
    struct Case {
        const char* name;
        std::string path;                     // under "ANE-zh/" and under the repository folder
        // For the last case the bundle's manifest is deleted after loadIfNeeded has fetched the
        // folder, so only the G2P build finds it missing.
        std::optional<std::string> contents;  // served in place of the file; none: removed once loaded
        std::string logged;
        bool hasJiebaHmm;
        bool hasG2pw;
    };
    const std::vector<Case> cases{
        {"HMM emissions cut", "assets/jieba_hmm_emit.bin", badEmit,
         "Jieba HMM tables failed to parse (" + hmmFailure + "); HMM segmentation disabled.", false, true},
        {"vocabulary without [PAD]", "g2pw/vocab.txt", testing::tts::bertVocabText({"[UNK]", "[CLS]", "[SEP]", "好"}),
         "g2pW load failed (" + MandarinBertTokenizer::LoadError::missingSpecialToken("[PAD]").description() + ")" +
             dictOnlyTail,
         true, false},
        {"catalogue line without a label", "g2pw/POLYPHONIC_CHARS.txt", "好\n",
         "g2pW load failed (" + descriptionOfFailure([] { MandarinPolyphoneCatalog("好\n"); }) + ")" + dictOnlyTail,
         true, false},
        {"g2pW bundle without its manifest", "g2pw/g2pw.mlmodelc/model.json", std::nullopt, "g2pW load failed (", true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset to the default contents, so each case differs from a full repository in one asset
        // only.
        contents_ = {};
        if (c.contents) contents_.assets[c.path] = *c.contents;
        publish();
        // A separate models root per case, so no case reuses another's downloaded files.
        const fs::path modelsRoot = service_.home().root() / c.name;
        KokoroAneModelStore store(modelsRoot, {}, KokoroAneVariant::mandarin);
        store.loadIfNeeded();
        if (!c.contents) fs::remove(testing::tts::kokoroAneFolder(modelsRoot, true) / c.path);

        testing::LogCapture capture;
        const MandarinG2P pipeline = store.mandarinG2PPipeline();
        // The last case matches only the start of its log line, since the manifest failure's
        // reason is not built here.
        EXPECT_EQ(capture.entriesContaining(c.logged).size(), 1u);
        EXPECT_EQ(pipeline.jiebaHmm() != nullptr, c.hasJiebaHmm);
        EXPECT_EQ(pipeline.g2pw() != nullptr, c.hasG2pw);
        // With g2pW, 好 reads hào as in the first test; without it, the dictionary's first reading
        // is used.
        EXPECT_EQ(pipeline.phonemize("好"), c.hasG2pw ? "ㄏㄠ4" : "ㄏㄠ3");
        EXPECT_EQ(capture.entriesContaining(std::string("jieba=") + (c.hasJiebaHmm ? "true" : "false") +
                                            ", g2pw=" + (c.hasG2pw ? "on" : "off") + ")").size(), 1u);
    }
}

// A g2pW load that a cancelled caller ends is no broken model: nothing is kept, and the next
// build loads it.
TEST_F(KokoroAneMandarinPathTest, ACancelledG2pwLoadKeepsNoPipeline) {
    publish();
    KokoroAneModelStore first(root(), {}, KokoroAneVariant::mandarin);
    first.loadIfNeeded();
    // This build puts every Mandarin asset on disk, so the store below needs only to load them.
    first.mandarinG2PPipeline();  // every asset on disk

    // A bundle whose backend honours cancellation while it loads.
    testing::SyntheticBackend::install().registerKind(
        "cancellableG2pwLoad", [](const platform::ml::ModelLoadRequest&) -> std::unique_ptr<platform::ml::ModelEngine> {
            platform::concurrency::checkCancellation();
            return nullptr;
        });
    const fs::path g2pwFolder = mandarin() / "g2pw";
    fs::remove_all(g2pwFolder / "g2pw.mlmodelc");
    // The g2pW bundle is replaced by one of that kind, so only g2pW's load sees the cancellation.
    testing::writeSyntheticBundle(g2pwFolder, "g2pw.mlmodelc", testing::SyntheticModelDefinition{"cancellableG2pwLoad", {}});

    KokoroAneModelStore store(root(), {}, KokoroAneVariant::mandarin);
    store.loadIfNeeded();
    testing::LogCapture capture;
    platform::concurrency::CancellationScope scope;
    // Cancelled before run, so the check inside the g2pW load throws at once.
    scope.cancel();
    EXPECT_THROW(scope.run([&] { return store.mandarinG2PPipeline(); }), platform::concurrency::CancellationError);
    // The HMM tables load before g2pW, and the cancellation is neither logged as a g2pW failure
    // nor counted as a build.
    EXPECT_EQ(capture.entriesContaining("Loaded jieba HMM tables").size(), 1u);
    EXPECT_TRUE(capture.entriesContaining("g2pW load failed").empty());
    EXPECT_EQ(builds(capture), 0u);

    fs::remove_all(g2pwFolder / "g2pw.mlmodelc");
    // With the real model back, the next build loads g2pW, so nothing was kept from the cancelled
    // one.
    testing::tts::writeG2pwModel(g2pwFolder, contents_.g2pwModel);
    EXPECT_NE(store.mandarinG2PPipeline().g2pw(), nullptr);
    // Unregistered so the kind cannot reach later tests.
    testing::SyntheticBackend::install().unregisterKind("cancellableG2pwLoad");
}

}  // namespace
}  // namespace tessaro
