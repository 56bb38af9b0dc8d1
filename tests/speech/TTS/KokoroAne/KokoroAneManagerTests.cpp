/*
 * Drives KokoroAneManager end to end against a fake repository service and a synthetic ML backend:
 * tests publish fixture models, then initialize or synthesize, then read back what each stage
 * received. The backend records every prediction, so the ids that reach KokoroAlbert show how text
 * was phonemized, and the style inputs of KokoroPostAlbert and KokoroNoise show which voice and
 * pack row were used. The fake server's request count shows when the cache was hit. The fixture
 * resets the shared G2P model around each test and clears recorded calls at its start, so nothing
 * leaks between tests.
 */
#include "speech/TTS/KokoroAne/KokoroAneManager.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/Float16.h"
#include "speech/Shared/AssetDownloader.h"
#include "speech/TTS/G2P/G2PModel.h"
#include "speech/TTS/KokoroAne/KokoroAneError.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ThrownError.h"
#include "tests/support/Waiting.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/repo/FakeRepositoryService.h"
#include "tests/support/repo/FolderContents.h"
#include "tests/support/tts/KokoroAneModels.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using testing::errorThrownBy;
using testing::SyntheticBackend;

// Copies the four bytes at the offset into an integer with memcpy, so the offset need not be
// aligned.
uint32_t le32(const std::vector<uint8_t>& data, size_t at) {
    uint32_t value = 0;
    std::memcpy(&value, data.data() + at, 4);
    return value;
}

uint16_t le16(const std::vector<uint8_t>& data, size_t at) {
    uint16_t value = 0;
    std::memcpy(&value, data.data() + at, 2);
    return value;
}

class KokoroAneManagerTest : public ::testing::Test {
protected:
    // G2PModel::shared() is one model for the whole process, so it is reset here and again in the
    // destructor; recorded calls are cleared so each test reads only its own predictions.
    KokoroAneManagerTest() {
        G2PModel::shared().resetForTesting();
        SyntheticBackend::install().clearRecordedCalls();
    }
    ~KokoroAneManagerTest() override { G2PModel::shared().resetForTesting(); }

    // Publishes contents_ through a staging folder, so any change to contents_ must come first;
    // the repository is kept so a test can add and republish files later.
    void publish() {
        repository_ = &testing::tts::publishKokoroAneRepository(service_, service_.home().root() / "staging", contents_);
    }
    fs::path cache() const { return testing::tts::synthesisModelsFolder(service_.home()); }
    // Counts every request the fake server has served, so an unchanged count shows that a call
    // stayed in the cache.
    size_t requests() { return service_.server().requestCount(); }

    // The phoneme string albert received, read back through the test vocabulary (a–z, space).
    static std::string lastPhonemes() {
        const auto calls = SyntheticBackend::install().recordedCalls("KokoroAlbert");
        if (calls.empty()) return "<no call>";
        const auto ids = *calls.back().inputs.multiArray("input_ids");
        std::string text;
        // The first and last ids frame the sequence and are skipped; in the test vocabulary 1 to
        // 26 are a to z, and 27 is a space.
        for (int64_t i = 1; i + 1 < ids.count(); ++i) {
            const auto id = static_cast<int>(ids.value(i));
            text += id == 27 ? ' ' : static_cast<char>('a' + id - 1);
        }
        return text;
    }
    // style_s[0] and style_timbre[0] of the last request: the voice pack row and scale it used.
    static std::pair<double, double> lastStyle() {
        const auto postAlbert = SyntheticBackend::install().recordedCalls("KokoroPostAlbert").back();
        const auto noise = SyntheticBackend::install().recordedCalls("KokoroNoise").back();
        return {postAlbert.inputs.multiArray("style_s")->value(0), noise.inputs.multiArray("style_timbre")->value(0)};
    }

    testing::tts::KokoroAneRepositoryContents contents_;
    testing::FakeRepositoryService service_;
    testing::FakeRepository* repository_ = nullptr;
    // Holds CI unset while the fixture lives.
    testing::ScopedEnvironment ci_{"CI", std::nullopt};
};

TEST_F(KokoroAneManagerTest, FromAnEmptyCacheToWavDataAndNoRequestAfterwards) {
    // Ids count from 1 for a, so 12 is l.
    contents_.models.durations = {{12, 2.0}};  // "l" lasts two frames
    publish();
    KokoroAneManager manager;
    EXPECT_FALSE(manager.isAvailable());
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    const auto files = testing::regularFilesUnder(cache());
    // One initialize puts both the ANE models with the default voice and the English G2P
    // vocabulary and models into the cache.
    for (const std::string name : {"kokoro-82m-coreml/ANE/vocab.json", "kokoro-82m-coreml/ANE/af_heart.bin",
                                   "kokoro-82m-coreml/ANE/KokoroTail.mlmodelc/coremldata.bin", "kokoro/g2p_vocab.json",
                                   "kokoro/G2PEncoder.mlmodelc/coremldata.bin", "kokoro/G2PDecoder.mlmodelc/coremldata.bin"}) {
        EXPECT_EQ(files.count(name), 1u) << name;
    }

    const std::vector<uint8_t> wav = manager.synthesize("Hello, world!");
    EXPECT_EQ(lastPhonemes(), "hello world");
    // 13 ids (11 characters and the two framing ids), one frame each and one more per "l":
    // 16 frames of 4 samples.
    const size_t samples = 16 * 4;
    // 64 samples at 16 bits each take 128 bytes after the 44-byte header, and the data-size field
    // at offset 40 repeats that figure.
    ASSERT_EQ(wav.size(), 44 + 2 * samples);
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 12), "WAVE");
    EXPECT_EQ(le16(wav, 22), 1u);       // channels
    EXPECT_EQ(le32(wav, 24), 24000u);   // sample rate
    EXPECT_EQ(le16(wav, 34), 16u);      // bits per sample
    EXPECT_EQ(le32(wav, 40), 2 * samples);

    const size_t afterFirst = requests();
    // A second initialize on a loaded manager makes no request.
    manager.initialize();
    EXPECT_EQ(requests(), afterFirst);

    testing::LogCapture capture;
    // A fresh manager finds the cached files, logs the cache hit once, and still gives 16 frames
    // without any request.
    KokoroAneManager second;
    second.initialize();
    EXPECT_EQ(capture.entriesContaining("Tolvrak Kokoro models (english) found in cache at " +
                                        testing::tts::kokoroAneFolder(cache()).string()).size(), 1u);
    EXPECT_EQ(second.synthesizeDetailed("Hello, world!").acousticFrames, 16);
    EXPECT_EQ(requests(), afterFirst);
}

TEST_F(KokoroAneManagerTest, EnglishTextBecomesLowercasedWordsJoinedByOneSpace) {
    publish();
    KokoroAneManager manager;
    manager.initialize();
    // Outer punctuation, quotes and any Unicode space are stripped, and words are lowercased and
    // joined by one space; whatever is left inside a word goes to the model.
    const struct {
        std::string text;
        std::string phonemes;
    } cases[] = {
        {"Hello, world!", "hello world"},
        {"  \t\"CAB\"\n\n  dab\xE2\x80\xA6  ", "cab dab"},
        {"cab   qq dab", "cab dab"},               // a word the model refuses is left out
        {"\xC2\xBF" "cab?\xE2\x80\x83" "dab", "cab dab"},  // inverted question mark, em space
        {"ca,b d-ab", "cab dab"},                 // inner punctuation reaches the model, which drops it
        {"\xE2\x82\xAC" "cab", "cab"},            // a currency sign is no punctuation: the model drops it
    };
    // The last recorded KokoroAlbert call belongs to this case, so lastPhonemes reads its ids.
    for (const auto& [text, phonemes] : cases) {
        manager.synthesizeDetailed(text);
        EXPECT_EQ(lastPhonemes(), phonemes) << text;
    }

    testing::LogCapture capture;
    // Enclosing quotes come off before G2P, leaving qq, while the apostrophe inside q'q stays;
    // both words come back nil, are logged and skipped, and only ab is spoken.
    manager.synthesizeDetailed("'Qq' q'q ab");
    EXPECT_EQ(lastPhonemes(), "ab");
    EXPECT_EQ(capture.entriesContaining("G2P returned nil for word 'qq' \xE2\x80\x94 skipping").size(), 1u);
    EXPECT_EQ(capture.entriesContaining("G2P returned nil for word 'q'q' \xE2\x80\x94 skipping").size(), 1u);

    // Whitespace-only or empty text fails as empty input; text whose every word is punctuation or
    // refused fails naming the input trimmed of outer whitespace. No failing text reaches
    // KokoroAlbert.
    const struct {
        std::string text;
        std::string description;
    } failures[] = {
        {"  \n\t \r\n ", "KokoroAne input processing failed: (empty input)"},
        {"", "KokoroAne input processing failed: (empty input)"},
        {" ?! \xE2\x80\xA6 ", "KokoroAne input processing failed: G2P produced no phonemes for input '?! \xE2\x80\xA6'"},
        {"qq, Q!", "KokoroAne input processing failed: G2P produced no phonemes for input 'qq, Q!'"},
    };
    for (const auto& [text, description] : failures) {
        // Clearing first makes the check below concern this text alone.
        SyntheticBackend::install().clearRecordedCalls();
        const auto error = errorThrownBy<KokoroAneError>([&] { manager.synthesizeDetailed(text); });
        EXPECT_EQ(error.kind(), KokoroAneError::Case::inputProcessingFailed);
        EXPECT_EQ(error.what(), description);
        EXPECT_TRUE(SyntheticBackend::install().recordedCalls("KokoroAlbert").empty());
    }
}

TEST_F(KokoroAneManagerTest, AWordTheModelFailsOnFailsTheRequest) {
    publish();
    KokoroAneManager manager;
    manager.initialize();
    // failing is kept for the rest of the test, and while it lives every word containing x makes
    // G2P throw.
    const auto failing = testing::tts::failG2PWordsContaining('x');
    testing::LogCapture capture;
    // Unlike a nil result, a thrown G2P error is logged under the word lowercased and stripped of
    // its !, then reaches the caller as G2PModelError, and no audio stage runs.
    const auto error = errorThrownBy<G2PModel::G2PModelError>([&] { manager.synthesize("cab Fox! dab"); });
    EXPECT_EQ(capture.entriesContaining("G2P failed on word 'fox': " + std::string(error.what())).size(), 1u);
    EXPECT_TRUE(SyntheticBackend::install().recordedCalls("KokoroAlbert").empty());
}

TEST_F(KokoroAneManagerTest, PhonemeLengthAndVoiceRules) {
    publish();
    KokoroAneManager manager;
    manager.initialize();

    // 510 phonemes and the two framing ids make 512 encoder tokens, the most accepted; 511 is
    // refused with the count in the message.
    const KokoroAneSynthesisResult longest = manager.synthesizeFromPhonemesDetailed(std::string(510, 'a'));
    EXPECT_EQ(longest.encoderTokens, 512);
    const auto tooLong = errorThrownBy<KokoroAneError>([&] { manager.synthesizeFromPhonemes(std::string(511, 'a')); });
    EXPECT_STREQ(tooLong.what(), "KokoroAne phoneme sequence has 511 characters (max 510).");
    // The voice is looked up first.
    EXPECT_EQ(errorThrownBy<AssetDownloader::Error>(
                  [&] { manager.synthesizeFromPhonemes(std::string(511, 'a'), std::string("af_nobody")); })
                  .statusCode(),
              404);

    // An empty string runs on the two framing ids with row 0.
    const KokoroAneSynthesisResult empty = manager.synthesizeFromPhonemesDetailed("");
    EXPECT_EQ(empty.encoderTokens, 2);
    // style_s is the row plus 0.5 and timbre is the row, both scaled by the voice; af_heart leaves
    // them as they are, so row 0 gives 0.5 and 0.0.
    EXPECT_EQ(lastStyle(), (std::pair<double, double>{0.5, 0.0}));

    // Every character picks the row, those the vocabulary lacks too: 5 characters, row 4.
    manager.synthesizeFromPhonemes("ab?.c");
    // The vocabulary lacks ? and ., so albert sees only abc.
    EXPECT_EQ(lastPhonemes(), "abc");
    EXPECT_EQ(lastStyle(), (std::pair<double, double>{4.5, 4.0}));
    EXPECT_EQ(manager.defaultVoice(), "af_heart");
    manager.setDefaultVoice("af_bella");
    manager.synthesizeFromPhonemes("ab?.c");
    // af_bella doubles both values of the same row: 9.0 and 8.0 for row 4.
    EXPECT_EQ(lastStyle(), (std::pair<double, double>{9.0, 8.0}));
    // A voice given with the call is used instead of the default af_bella, and the speed 1.5 is
    // handed to KokoroPostAlbert.
    manager.synthesizeFromPhonemes("ab?.c", std::string("af_heart"), 1.5f);
    EXPECT_EQ(lastStyle(), (std::pair<double, double>{4.5, 4.0}));
    const auto speed = SyntheticBackend::install().recordedCalls("KokoroPostAlbert").back().inputs.multiArray("speed");
    EXPECT_EQ(speed->value(0), 1.5);

    // The audio carries the same row through the 16-bit paths.
    const auto result = manager.synthesizeFromPhonemesDetailed("abcdefgh", std::string("af_bella"), 0.8f);
    // The speed passes through a 16-bit float on the way to the audio, so 0.8 is compared after
    // the same round trip; 1.5 above is exact in 16 bits.
    const float speed16 = platform::ml::toFloat(platform::ml::toFloat16(0.8f));
    // Eight characters and the two framing ids make ten frames of four samples; af_bella's row 7
    // puts 2 × 7.5 and 2 × 7 around the speed in the first frame.
    ASSERT_EQ(result.samples.size(), 10u * 4u);
    EXPECT_EQ(std::vector<float>(result.samples.begin(), result.samples.begin() + 4),
              (std::vector<float>{15.0f, 14.0f, speed16, 14.0f}));
}

TEST_F(KokoroAneManagerTest, ASpeedThatIsNotFiniteIsRefusedBeforeAnyModelRuns) {
    publish();
    KokoroAneManager manager;
    manager.initialize();
    // Clearing after initialize leaves nothing recorded, so any prediction made by a refused call
    // would show.
    SyntheticBackend::install().clearRecordedCalls();
    const size_t before = requests();
    const struct {
        float speed;
        std::string description;
    } rows[] = {
        {std::numeric_limits<float>::quiet_NaN(), "KokoroAne input processing failed: speed must be a finite number, got nan"},
        {std::numeric_limits<float>::infinity(), "KokoroAne input processing failed: speed must be a finite number, got inf"},
        {-std::numeric_limits<float>::infinity(), "KokoroAne input processing failed: speed must be a finite number, got -inf"},
    };
    for (const auto& [speed, description] : rows) {
        // All four entry points must refuse the speed the same way, even the one given an unknown
        // voice, which would otherwise bring a 404.
        const std::vector<std::function<void()>> calls{
            [&] { manager.synthesize("cab", std::nullopt, speed); },
            [&] { manager.synthesizeDetailed("cab", std::nullopt, speed); },
            [&] { manager.synthesizeFromPhonemes("cab", std::nullopt, speed); },
            [&] { manager.synthesizeFromPhonemesDetailed("cab", std::string("af_nobody"), speed); },
        };
        for (size_t i = 0; i < calls.size(); ++i) {
            const auto error = errorThrownBy<KokoroAneError>(calls[i]);
            EXPECT_EQ(error.kind(), KokoroAneError::Case::inputProcessingFailed) << description << " " << i;
            EXPECT_EQ(error.what(), description) << i;
        }
    }
    // Neither the grapheme model nor a stage ran, and no voice was looked for.
    EXPECT_TRUE(SyntheticBackend::install().recordedCalls().empty());
    EXPECT_EQ(requests(), before);
}

TEST_F(KokoroAneManagerTest, WordsPastThePhonemeLimitAreNotPhonemized) {
    publish();
    KokoroAneManager manager;
    manager.initialize();
    // "cab" and a space are four characters: 128 words make 511 once joined, 127 make 507.
    const auto words = [](int count, const std::string& tail = "") {
        std::string text;
        for (int i = 0; i < count; ++i) text += "cab ";
        return text + tail;
    };
    manager.synthesizeDetailed(words(127));
    EXPECT_EQ(lastPhonemes().size(), 507u);
    const auto tooLong = errorThrownBy<KokoroAneError>([&] { manager.synthesizeDetailed(words(128)); });
    // 128 words join into 511 characters, one over the 510 limit.
    EXPECT_EQ(tooLong.count(), 511);

    // A later word the model would fail on is never given to it; the voice is still checked first.
    const auto failing = testing::tts::failG2PWordsContaining('x');
    // fox comes after the limit is crossed, so the failing model never sees it, and the length
    // error is raised instead.
    const auto beyond = errorThrownBy<KokoroAneError>([&] { manager.synthesizeDetailed(words(200, "fox")); });
    EXPECT_EQ(beyond.kind(), KokoroAneError::Case::phonemeSequenceTooLong);
    // Even with 200 words the count is 511, not the full length, so phonemizing stops at the first
    // word that crosses 510.
    EXPECT_EQ(beyond.count(), 511);
    EXPECT_EQ(errorThrownBy<AssetDownloader::Error>(
                  [&] { manager.synthesizeDetailed(words(200, "fox"), std::string("af_nobody")); })
                  .statusCode(),
              404);
    // 101 words join into 403 characters, under the limit, so fox reaches the model and its error
    // comes through.
    EXPECT_THROW(manager.synthesizeDetailed(words(100, "fox")), G2PModel::G2PModelError);
}

TEST_F(KokoroAneManagerTest, SharedStoreAvailabilityAndCleanup) {
    publish();
    // The store is built for the CPU only and with no folder of its own.
    auto store = std::make_shared<KokoroAneModelStore>(std::nullopt, KokoroAneComputeUnits::cpuOnly(),
                                                       KokoroAneVariant::english);
    // The folder and units given here are ignored for the store handed in.
    KokoroAneManager first(KokoroAneVariant::english, std::nullopt, service_.home().root() / "elsewhere",
                           KokoroAneComputeUnits::allAne(), store);
    KokoroAneManager second(KokoroAneVariant::english, std::string("af_bella"), std::nullopt, {}, store);
    // Both managers hold the same store, so loading, availability and cleanup are shared between
    // them.
    EXPECT_EQ(first.store(), second.store());
    EXPECT_FALSE(first.isAvailable());
    EXPECT_FALSE(second.isAvailable());
    second.synthesizeFromPhonemes("abc");  // a request loads too
    EXPECT_TRUE(first.isAvailable());
    // The store's own compute units apply, not the allAne given to first, and first's elsewhere
    // folder is never created.
    EXPECT_EQ(store->model(KokoroAneStage::albert).configuration().computeUnits, platform::ml::ComputeUnits::cpuOnly);
    EXPECT_FALSE(fs::exists(service_.home().root() / "elsewhere"));
    EXPECT_EQ(lastStyle().first, 5.0);  // af_bella, row 2
    // cleanup through either manager unloads the shared store, and the next request loads it
    // again.
    first.cleanup();
    EXPECT_FALSE(second.isAvailable());
    first.synthesizeFromPhonemes("abc");
    EXPECT_TRUE(second.isAvailable());
    EXPECT_EQ(lastStyle().first, 2.5);  // af_heart
}

TEST_F(KokoroAneManagerTest, PreloadedVoicesAndTheMandarinVariant) {
    publish();
    KokoroAneManager manager(KokoroAneVariant::mandarin);
    // The Mandarin variant defaults to zf_001.
    EXPECT_EQ(manager.defaultVoice(), "zf_001");
    manager.initialize();
    // A mandarin manager fetches no English G2P files.
    EXPECT_FALSE(fs::exists(cache() / "kokoro"));
    // ab c is four characters plus two framing ids: six tokens.
    EXPECT_EQ(manager.synthesizeFromPhonemesDetailed("ab c").encoderTokens, 6);
    // Text without hanzi is taken as phonemes.
    manager.synthesize("ab c");
    EXPECT_EQ(lastPhonemes(), "ab c");

    // af_sky is built from -1.0, so the one-character "a" at row 0 reads -0.5 and 0.0.
    repository_->addFile("ANE/af_sky.bin", testing::tts::voicePackBytes(-1.0f)).publish();
    KokoroAneManager english;
    // Preloading names two voices; each voice file is requested once during initialize, and the
    // later synthesis with af_sky makes no request.
    english.initialize({"af_sky", "af_bella"});
    EXPECT_EQ(service_.server().requestCount(repository_->fileRoute("ANE/af_sky.bin")), 1u);
    EXPECT_EQ(service_.server().requestCount(repository_->fileRoute("ANE/af_bella.bin")), 1u);
    const size_t before = requests();
    english.synthesizeFromPhonemes("a", std::string("af_sky"));
    EXPECT_EQ(requests(), before);
    EXPECT_EQ(lastStyle(), (std::pair<double, double>{-0.5, 0.0}));
}

TEST_F(KokoroAneManagerTest, ARequestWaitingInAStageDoesNotHoldUpAnother) {
    publish();
    KokoroAneManager manager;
    manager.initialize();
    testing::Gate gate;
    std::atomic<int> tailCalls{0};
    // Only the first KokoroTail call waits at the gate; later calls, including the second
    // request's, pass straight through.
    testing::ScopedPredictionHook hook("KokoroTail", [&](const platform::ml::FeatureProvider&) {
        if (tailCalls.fetch_add(1) == 0) gate.pass();
    });
    std::optional<KokoroAneSynthesisResult> first;
    // The first request runs on its own thread until its tail stage waits at the gate.
    std::thread waiting([&] { first = manager.synthesizeFromPhonemesDetailed("abc"); });
    const bool arrived = gate.waitForArrivals(1);
    EXPECT_TRUE(arrived);
    // If the first request never arrives, the second is skipped, but the gate is still opened and
    // the thread joined so it does not outlive the test.
    if (arrived) {
        // Meanwhile a second request fetches another voice and runs the whole chain on the same
        // loaded models.
        const KokoroAneSynthesisResult second = manager.synthesizeFromPhonemesDetailed("abcdef", std::string("af_bella"));
        // Six characters and two framing ids make eight tokens.
        EXPECT_EQ(second.encoderTokens, 8);
        EXPECT_EQ(second.samples.front(), 11.0f);  // af_bella, row 5
        // The first request has still produced nothing, so the second did not wait for it.
        EXPECT_FALSE(first.has_value());
    }
    gate.open();
    waiting.join();
    ASSERT_TRUE(first.has_value());
    // Once released, the first request finishes with its own voice and five tokens, unaffected by
    // the second.
    EXPECT_EQ(first->encoderTokens, 5);
    EXPECT_EQ(first->samples.front(), 2.5f);  // af_heart, row 2
}

}  // namespace
}  // namespace tessaro
