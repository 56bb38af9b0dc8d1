/*
 * Drives CosyVoice3TtsManager end to end against a fake model repository and a synthetic ML
 * backend. It covers download and initialize, text synthesis, auto-chunking and fixture replay,
 * plus the static helpers that crossfade audio, merge chunk results and read special-token files.
 * The fixture publishes the repository with a small runtime table and writes the full-size table
 * straight into the models directory, so a download never fetches it. The synthetic prefill model
 * records its calls, and prefillLengths() reads and clears that record, so each check sees only
 * the calls made since the last read.
 */
#include "speech/TTS/CosyVoice3/CosyVoice3TtsManager.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system/SystemLog.h"
#include "speech/TTS/CosyVoice3/CosyVoice3Error.h"
#include "speech/TTS/CosyVoice3/Pipeline/Preprocess/CosyVoice3ChineseNormalizer.h"
#include "speech/TTS/CosyVoice3/Pipeline/Preprocess/CosyVoice3TextChunker.h"
#include "speech/TTS/CosyVoice3/Pipeline/Preprocess/CosyVoice3TextEmbeddings.h"
#include "speech/TTS/CosyVoice3/Pipeline/Preprocess/Qwen2BpeTokenizer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/repo/FakeRepositoryService.h"
#include "tests/support/tts/CosyVoice3Fixtures.h"
#include "tests/support/tts/CosyVoice3SyntheticModels.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using platform::system::LogType;
using testing::errorThrownBy;
using Manager = CosyVoice3TtsManager;

const char* const managerPrefill = "LLM-Prefill-T256-M768-fp16";

// Expected audio for a token list: 960 copies of each token's value, in token order; tokens {13,
// 100} give 1920 samples, 960 of 13 then 960 of 100.
std::vector<float> tokenSamples(const std::vector<int32_t>& tokens) {
    std::vector<float> samples;
    for (const auto token : tokens) samples.insert(samples.end(), 960, static_cast<float>(token));
    return samples;
}

// The rows the tiny tokenizer and the default voice read, in a runtime table of the model's size.
testing::SafetensorsWriter fullRuntimeTable() {
    // Text rows 0 through 23 plus 151646, the id the special-token tests map "<|endofprompt|>" to,
    // which is the last row of a 151647-row text table.
    std::vector<int64_t> textRows;
    for (int64_t i = 0; i <= 23; ++i) textRows.push_back(i);
    textRows.push_back(151646);
    // The vocabulary sizes, 151647 text and 6761 speech rows, are the model's, so id range checks
    // behave as they do with the full table; 6561 and 6563 are the ids the embedding tests use as
    // start and task rows.
    return testing::runtimeEmbeddingFile(151647, 6761, textRows, {6561, 6563, 11, 12, 13});
}

// gtest builds a new instance for every test, so each test gets its own fake repository service,
// temporary home and models directory.
class CosyVoice3TtsManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The repository publishes only this 4-row table under the runtime name; the full-size
        // table is written into the models directory further down.
        const fs::path small = service_.home().temporary() / "runtime-small.safetensors";
        testing::runtimeEmbeddingFile(4, 4, {0}, {0}).write(small);
        script_.stopAfter = 4;
        // Makes the synthetic backend record every call to the prefill model, which
        // prefillLengths() reads.
        script_.extraParameters[managerPrefill] = {{"record", true}};
        repository_ = &testing::tts::publishCosyVoice3Repository(service_, service_.home().temporary(), small, script_);
        // The big table is in place already; its download is the downloader's test.
        fs::create_directories(repoDir() / "embeddings");
        fullRuntimeTable().write(repoDir() / "embeddings" / "embeddings-runtime-fp32.safetensors");
        // Clears the shared backend's call record, so that calls from an earlier test are not
        // counted.
        testing::SyntheticBackend::install().clearRecordedCalls();
    }
    fs::path root() const { return service_.modelsDirectory(); }
    fs::path repoDir() const { return root() / "Models" / "cosyvoice3"; }
    // A manager that has fetched the repository and been initialized, ready for text synthesis.
    std::shared_ptr<Manager> ready() {
        auto manager = Manager::downloadAndCreate(root());
        manager->initialize();
        return manager;
    }
    // Returns the input_len of each recorded prefill call in call order, then clears the record so
    // the next read starts empty.
    static std::vector<int64_t> prefillLengths() {
        std::vector<int64_t> lengths;
        for (const auto& call : testing::SyntheticBackend::install().recordedCalls(managerPrefill)) {
            lengths.push_back(static_cast<int64_t>(call.inputs.multiArray("input_len")->value(0)));
        }
        testing::SyntheticBackend::install().clearRecordedCalls();
        return lengths;
    }

    testing::FakeRepositoryService service_;
    testing::tts::CosyVoice3ModelScript script_;
    testing::FakeRepository* repository_ = nullptr;
};

// The tokens the synthetic models decode for one piece of text; with three pieces they appear
// three times in a row.
const std::vector<int32_t> managerTokens = {13, 100, 101, 102, 103};

TEST_F(CosyVoice3TtsManagerTest, SpeaksTextInTheDefaultVoiceFromAnEmptyCache) {
    int progressCalls = 0;
    // The first download into an empty models directory reports progress at least once.
    auto manager = Manager::downloadAndCreate(root(), true, platform::ml::ComputeUnits::cpuOnly,
                                              [&](const DownloadUtils::DownloadProgress&) { ++progressCalls; });
    EXPECT_GT(progressCalls, 0);
    EXPECT_EQ(manager->modelsDirectory(), repoDir());
    EXPECT_TRUE(fs::exists(repoDir() / "voices" / "cosyvoice3-default-zh.json"));
    // The full runtime table is already on disk, so no fetched route may name it.
    for (const auto& route : repository_->fetchedFiles()) {
        EXPECT_EQ(route.find("embeddings-runtime-fp32"), std::string::npos) << route;
    }
    // Text synthesis before initialize() is refused, while loadVoice already works.
    EXPECT_EQ(errorThrownBy<CosyVoice3Error>([&] { manager->synthesize("ab", {}); }).kind(),
              CosyVoice3Error::Case::notInitialized);
    const auto voice = manager->loadVoice("cosyvoice3-default-zh");
    // The voice's prompt text arrives with the end-of-prompt marker appended.
    EXPECT_EQ(voice.promptText, "ab<|endofprompt|>");

    testing::LogCapture log;
    manager->initialize();
    // A second initialize() adds nothing: each ready message appears exactly once in the log.
    manager->initialize();
    EXPECT_EQ(log.entriesContaining("CosyVoice3 is experimental / beta. Synthesis is currently slow (RTFx < 1.0 typical) "
                                    "\u2014 see CosyVoice3TtsManager docs.")
                  .size(),
              1u);
    EXPECT_EQ(log.entriesContaining("CosyVoice3 synthesizer ready").size(), 1u);
    EXPECT_EQ(log.entriesContaining("CosyVoice3 text frontend ready in ").size(), 1u);

    // "ab ab" is short enough that no chunking happens, so no "Auto-chunking" line is logged and
    // the samples carry no crossfade.
    const auto result = manager->synthesize("ab ab", voice);
    EXPECT_EQ(result.decodedTokens, managerTokens);
    EXPECT_EQ(result.samples, tokenSamples(managerTokens));  // one piece: as the synthesizer gave it
    EXPECT_TRUE(result.finishedOnEos);
    EXPECT_EQ(log.entriesContaining("Auto-chunking").size(), 0u);
}

TEST_F(CosyVoice3TtsManagerTest, MandarinIsNormalisedUnlessMarkupOrTheCallerSaysOtherwise) {
    auto manager = ready();
    const auto voice = manager->loadVoice("cosyvoice3-default-zh");
    // The tiny vocabulary knows "1" but not the ideographs a normalised digit becomes, so the
    // prefill length tells whether the text was normalised.
    auto tokenizer = Qwen2BpeTokenizer::load(repoDir() / "tokenizer", testing::endOfPromptTokens());
    CosyVoice3TextFrontend frontend(std::move(tokenizer),
                                    CosyVoice3TextEmbeddings(repoDir() / "embeddings" / "embeddings-runtime-fp32.safetensors"));
    // lengthOf gives the prefill row count (tPre) the frontend assembles for a text, which is the
    // value the prefill model receives as input_len.
    auto lengthOf = [&](const std::string& text) { return frontend.assemble(voice.promptText, text, voice.promptSpeechIds).tPre; };
    struct Case {
        std::string text;
        bool prenormalized;
        bool normalised;
    };
    const std::string chinese = "\u4E2D1";
    // Normalisation applies to plain Mandarin and to text with an unclosed "<|endofprompt". It is
    // skipped for text with the full markup, for text the caller marks prenormalized, and for "1
    // ab".
    for (const auto& c : {Case{chinese, false, true}, Case{chinese + "<|endofprompt|>", false, false},
                          Case{chinese + "<|endofprompt", false, true}, Case{chinese, true, false},
                          Case{"1 ab", false, false}}) {
        const std::string passed = c.normalised ? CosyVoice3ChineseNormalizer::normalize(c.text) : c.text;
        // Guards the check: if the normalised and raw texts gave the same length, the prefill
        // length could not tell them apart.
        ASSERT_NE(lengthOf(passed), lengthOf(c.normalised ? c.text : CosyVoice3ChineseNormalizer::normalize(c.text)))
            << c.text;
        // The fourth argument is the prenormalized flag.
        manager->synthesize(c.text, voice, {}, c.prenormalized);
        // Exactly one prefill call per case, with the length of the text the manager is expected
        // to pass on.
        EXPECT_EQ(prefillLengths(), (std::vector<int64_t>{lengthOf(passed)})) << c.text;
    }
}

TEST_F(CosyVoice3TtsManagerTest, LongTextIsSpokenInPiecesJoinedByACrossfade) {
    auto manager = ready();
    const auto voice = manager->loadVoice("cosyvoice3-default-zh");
    std::string sentence;
    // Each sentence is 20 "ab" words ending in a period; the text joins three of them with spaces.
    for (int i = 0; i < 19; ++i) sentence += "ab ";
    sentence += "ab.";
    const std::string text = sentence + " " + sentence + " " + sentence;
    // Each sentence estimates at most 110 speech tokens and the whole text more, so the text has
    // to be split and each sentence fits as one piece.
    ASSERT_LE(CosyVoice3TextChunker::estimateSpeechTokens(sentence), 110);
    ASSERT_GT(CosyVoice3TextChunker::estimateSpeechTokens(text), 110);

    testing::LogCapture log;
    const auto result = manager->synthesize(text, voice);
    std::vector<int32_t> joined;
    for (int i = 0; i < 3; ++i) joined.insert(joined.end(), managerTokens.begin(), managerTokens.end());
    EXPECT_EQ(result.decodedTokens, joined);
    // The token count sums the three pieces: 3 × 5 = 15.
    EXPECT_EQ(result.generatedTokenCount, 15);
    EXPECT_TRUE(result.finishedOnEos);
    // Three pieces of 5 × 960 = 4800 samples each are joined twice with 192 samples of overlap:
    // 14400 − 384 = 14016.
    EXPECT_EQ(result.samples.size(), 3 * managerTokens.size() * 960 - 2 * 192);
    const auto info = log.messages(LogType::info);
    // The split is logged once as an info line carrying the whole text's estimate, followed by one
    // line per chunk with its character count and estimate.
    const std::string split = "Auto-chunking long input into 3 segments to fit the 250-token Flow cap (estimated speech "
                              "tokens: " +
                              std::to_string(CosyVoice3TextChunker::estimateSpeechTokens(text)) + ").";
    EXPECT_EQ(std::count(info.begin(), info.end(), split), 1);
    for (int k = 1; k <= 3; ++k) {
        const std::string line = "  chunk " + std::to_string(k) + "/3: " + std::to_string(sentence.size()) + " chars, ~" +
                                 std::to_string(CosyVoice3TextChunker::estimateSpeechTokens(sentence)) + " speech tokens";
        EXPECT_EQ(std::count(info.begin(), info.end(), line), 1) << line;
    }
    // One prefill call per chunk.
    EXPECT_EQ(prefillLengths().size(), 3u);

    CosyVoice3SynthesisOptions whole;
    // disableAutoChunking sends the whole text through a single prefill call.
    whole.disableAutoChunking = true;
    manager->synthesize(text, voice, whole);
    EXPECT_EQ(prefillLengths().size(), 1u);
    // Blanks give the chunker nothing; the text is spoken as it stands.
    EXPECT_EQ(manager->synthesize("   ", voice).decodedTokens, managerTokens);
}

TEST_F(CosyVoice3TtsManagerTest, AManagerWithoutTextLocationsRunsFixturesOnly) {
    // Fetches the repository so that its directory exists. It then builds a manager from the
    // models directory alone, with no tokenizer, embeddings or special-tokens paths.
    Manager::downloadAndCreate(root());
    Manager manager(repoDir(), platform::ml::ComputeUnits::all);
    const fs::path fixture = service_.home().temporary() / "fixture.safetensors";
    testing::fixtureFile(2).write(fixture);
    // Fixture synthesis needs initialize() as well.
    EXPECT_EQ(errorThrownBy<CosyVoice3Error>([&] { manager.synthesizeFromFixture(fixture); }).kind(),
              CosyVoice3Error::Case::notInitialized);
    manager.initialize();
    CosyVoice3ParityOptions replay;
    // With replayDecodedTokens the fixture's decoded tokens 7, 8 and 9 open the output; without it
    // the synthetic models decode their own first tokens.
    replay.replayDecodedTokens = true;
    EXPECT_EQ(manager.synthesizeFromFixture(fixture, replay).decodedTokens, (std::vector<int32_t>{7, 8, 9, 102, 103}));
    EXPECT_EQ(manager.synthesizeFromFixture(fixture).decodedTokens, (std::vector<int32_t>{112, 100, 101, 102, 103}));
    const auto voice = manager.loadVoice("cosyvoice3-default-zh");
    // This manager runs fixtures only: even after initialize() text synthesis reports
    // notInitialized.
    EXPECT_EQ(errorThrownBy<CosyVoice3Error>([&] { manager.synthesize("ab", voice); }).kind(),
              CosyVoice3Error::Case::notInitialized);
}

TEST_F(CosyVoice3TtsManagerTest, ASecondInitializeRetriesAFailedTextFrontEndOnly) {
    Manager::downloadAndCreate(root());
    const fs::path tokens = repoDir() / "tokenizer" / "special_tokens.json";
    const fs::path moved = repoDir() / "tokenizer" / "special_tokens.moved";
    // Moving the special-tokens file away makes the text frontend fail during the first
    // initialize().
    fs::rename(tokens, moved);
    Manager manager(repoDir(), repoDir() / "tokenizer", repoDir() / "embeddings" / "embeddings-runtime-fp32.safetensors",
                    tokens, platform::ml::ComputeUnits::all);
    testing::LogCapture log;
    // The failure leaves initialize() as an exception, and text synthesis stays refused until a
    // later initialize() succeeds.
    EXPECT_THROW(manager.initialize(), std::exception);
    const auto voice = manager.loadVoice("cosyvoice3-default-zh");
    EXPECT_EQ(errorThrownBy<CosyVoice3Error>([&] { manager.synthesize("ab", voice); }).kind(),
              CosyVoice3Error::Case::notInitialized);
    fs::rename(moved, tokens);
    // The retry succeeds once the file is back. The synthesizer is not built again, so its
    // messages are still logged only once.
    manager.initialize();
    EXPECT_EQ(manager.synthesize("ab", voice).decodedTokens, managerTokens);
    EXPECT_EQ(log.entriesContaining("CosyVoice3 is experimental / beta.").size(), 1u);
    EXPECT_EQ(log.entriesContaining("CosyVoice3 synthesizer ready").size(), 1u);
}

TEST(CosyVoice3TtsManagerStaticTest, CrossfadeJoins) {
    const std::vector<float> ones(1000, 1.0f), twos(1000, 2.0f);
    // With 24000 and 8 the overlap is 24000 × 8 / 1000 = 192 samples, so two 1000-sample pieces
    // give 2000 − 192 = 1808.
    const auto joined = Manager::concatWithCrossfade({ones, twos}, 24000, 8);
    ASSERT_EQ(joined.size(), 1808u);
    EXPECT_EQ(joined[1000 - 192], 1.0f);  // the first overlapping sample keeps the old one
    // Halfway into the overlap the two pieces are mixed evenly, giving 1.5.
    EXPECT_FLOAT_EQ(joined[1000 - 96], 1.5f);
    // From index 1000 on, the output holds the second piece past its first 192 samples.
    EXPECT_EQ(joined[1000], 2.0f);
    // A short piece shrinks the overlap: a 100-sample piece overlaps by 50 samples, giving 1000 +
    // 100 − 50 = 1050.
    EXPECT_EQ(Manager::concatWithCrossfade({ones, std::vector<float>(100, 2.0f)}, 24000, 8).size(), 1050u);
    // A one-sample piece is appended with no overlap.
    EXPECT_EQ(Manager::concatWithCrossfade({ones, {2.0f}}, 24000, 8), [&] {
        auto expected = ones;
        expected.push_back(2.0f);
        return expected;
    }());
    // A zero second argument gives plain concatenation.
    EXPECT_EQ(Manager::concatWithCrossfade({ones, twos}, 24000, 0).size(), 2000u);
    // No pieces give empty output, and a single piece comes back unchanged.
    EXPECT_TRUE(Manager::concatWithCrossfade({}, 24000, 8).empty());
    EXPECT_EQ(Manager::concatWithCrossfade({twos}, 24000, 8), twos);
}

TEST(CosyVoice3TtsManagerStaticTest, MergedResultsSumAndJoin) {
    CosyVoice3SynthesisResult a, b;
    a.samples = {1, 2};
    a.generatedTokenCount = 2;
    a.decodedTokens = {5, 6};
    a.finishedOnEos = true;
    b.samples = {3};
    b.generatedTokenCount = 1;
    b.decodedTokens = {7};
    b.finishedOnEos = false;
    // Tokens and samples are concatenated in order and the token counts summed; pieces of 2 and 1
    // samples are too short to overlap.
    const auto merged = Manager::mergeChunkedResults({a, b}, 8);
    EXPECT_EQ(merged.decodedTokens, (std::vector<int32_t>{5, 6, 7}));
    EXPECT_EQ(merged.generatedTokenCount, 3);
    // finishedOnEos holds only if every piece finished on EOS.
    EXPECT_FALSE(merged.finishedOnEos);
    EXPECT_EQ(merged.samples, (std::vector<float>{1, 2, 3}));
    EXPECT_TRUE(Manager::mergeChunkedResults({a, a}, 8).finishedOnEos);
}

TEST(CosyVoice3TtsManagerStaticTest, SpecialTokenFiles) {
    testing::TemporaryHome home;
    auto write = [&](const std::string& json) {
        const fs::path path = home.root() / "special_tokens.json";
        std::ofstream(path, std::ios::trunc) << json;
        return path;
    };
    const std::map<std::string, int32_t> expected = {{"<|endofprompt|>", 151646}};
    // Ids may sit under a "special_tokens" object or at the top level, and non-numeric members
    // such as "name" are skipped.
    EXPECT_EQ(Manager::loadSpecialTokens(write(R"({"special_tokens": {"<|endofprompt|>": 151646}})")), expected);
    EXPECT_EQ(Manager::loadSpecialTokens(write(R"({"<|endofprompt|>": 151646, "name": "x"})")), expected);
    // Fractional ids are cut toward zero: 3.7 gives 3 and -2.5 gives -2.
    EXPECT_EQ(Manager::loadSpecialTokens(write(R"({"<|a|>": 3.7, "<|b|>": -2.5})")),
              (std::map<std::string, int32_t>{{"<|a|>", 3}, {"<|b|>", -2}}));
    struct Case {
        const char* json;
        std::string message;
    };
    const fs::path path = home.root() / "special_tokens.json";
    // Each refusal is an invalidShape error: a top-level array, a map left empty once its string
    // members are dropped, and an id outside the int32 range. 2147483648 is one past the maximum,
    // and -2147483649.5 lies below the minimum.
    for (const auto& c : {Case{"[1, 2]", "special tokens file must be a JSON object, got array"},
                          Case{R"({"a": "1", "b": "2"})", "special tokens file parsed to an empty map at " + path.string()},
                          Case{R"({"<|big|>": 2147483648})", "special token <|big|> has id 2147483648 outside the signed "
                                                             "32-bit range"},
                          Case{R"({"<|low|>": -2147483649.5})", "special token <|low|> has id -2147483649.5 outside the "
                                                                "signed 32-bit range"}}) {
        EXPECT_STREQ(errorThrownBy<CosyVoice3Error>([&] { Manager::loadSpecialTokens(write(c.json)); }).what(),
                     ("CosyVoice3 shape mismatch: " + c.message).c_str());
    }
}

}  // namespace
}  // namespace tessaro
