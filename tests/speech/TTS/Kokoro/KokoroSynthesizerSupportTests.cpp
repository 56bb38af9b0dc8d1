/*
 * Covers the supporting parts of KokoroSynthesizer: the MultiArrayPool that reuses model input
 * arrays, the scoped bindings for model cache, lexicon assets and custom lexicon, and the
 * synthetic Kokoro model the synthesis tests rely on. It also tests small utilities for input
 * cleaning, phoneme ids, folder sizes and dictionary coverage. Pool arrays sit in one
 * last-in-first-out stack per shape and element type. Bindings last for one operation, nest with
 * the innermost winning, and reach TaskGroup children. The coverage tests share one lexicon loaded
 * per process and vary the G2P model and the CI variable to choose between failing, warning and
 * passing.
 */
#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/concurrency/TaskGroup.h"
#include "platform/ml/Model.h"
#include "platform/ml/MultiArray.h"
#include "speech/TTS/G2P/G2PModel.h"
#include "speech/TTS/Kokoro/KokoroModelCache.h"
#include "speech/TTS/Kokoro/KokoroSynthesizer+LexiconCache.h"
#include "speech/TTS/Kokoro/KokoroSynthesizer+MultiArrayPool.h"
#include "speech/TTS/Kokoro/KokoroSynthesizer+VoiceEmbedding.h"
#include "speech/TTS/Kokoro/KokoroSynthesizer.h"
#include "speech/TTS/Kokoro/KokoroVocabulary.h"
#include "speech/TTS/Kokoro/LexiconAssetManager.h"
#include "speech/TTS/Kokoro/TTSError.h"
#include "speech/TTS/Kokoro/TtsCustomLexicon.h"
#include "speech/TTS/Kokoro/TtsModels.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/ml/MultiArrayTesting.h"
#include "tests/support/repo/FakeRepositoryService.h"
#include "tests/support/tts/KokoroModels.h"
#include "tests/support/tts/KokoroRepository.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using Pool = KokoroSynthesizer::MultiArrayPool;
using Variant = ModelNames::TTS::Variant;

// The detail that each model-cache operation reports when no cache is bound.
const std::string modelCacheMessage =
    "KokoroSynthesizer requires a model cache context. Use KokoroTtsManager or withModelCache(_:operation:).";

// MARK: Pool

TEST(KokoroMultiArrayPool, RentReusesTheLastReturnedArrayOfTheSameKey) {
    Pool pool;
    const MultiArray first = pool.rent({1, 4}, MultiArrayDataType::int32, false);
    const MultiArray second = pool.rent({1, 4}, MultiArrayDataType::int32, false);
    // Two rents from an empty stack make two distinct arrays.
    EXPECT_FALSE(first.isSameObject(second));
    pool.recycle(first, false);
    pool.recycle(second, false);
    // Recycled arrays are stored under their shape and type key, here two of them.
    EXPECT_EQ(pool.storedCount({1, 4}, MultiArrayDataType::int32), 2u);

    // Another shape or element type is another stack.
    EXPECT_FALSE(pool.rent({1, 5}, MultiArrayDataType::int32, false).isSameObject(second));
    const MultiArray otherType = pool.rent({1, 4}, MultiArrayDataType::float32, false);
    EXPECT_EQ(otherType.dataType(), MultiArrayDataType::float32);
    EXPECT_FALSE(otherType.isSameObject(second));

    // Last in, first out: second, recycled last, comes back first, then first, leaving the stack
    // empty.
    EXPECT_TRUE(pool.rent({1, 4}, MultiArrayDataType::int32, false).isSameObject(second));  // last in, first out
    EXPECT_TRUE(pool.rent({1, 4}, MultiArrayDataType::int32, false).isSameObject(first));
    EXPECT_EQ(pool.storedCount({1, 4}, MultiArrayDataType::int32), 0u);
}

TEST(KokoroMultiArrayPool, ClearingOnReturnOrOnRent) {
    Pool pool;
    const struct {
        MultiArrayDataType type;
        bool clearOnReturn;
        bool clearOnRent;
        double expected;
    } cases[] = {
        {MultiArrayDataType::float32, true, false, 0}, {MultiArrayDataType::float16, false, true, 0},
        {MultiArrayDataType::int32, false, false, 7},  {MultiArrayDataType::int8, true, false, 0},
        {MultiArrayDataType::float64, false, true, 0},
    };
    for (const auto& c : cases) {
        // Each case fills an array with 7, recycles it and rents it back; clearing on either side
        // yields zeros, and clearing on neither keeps the 7.
        MultiArray array = pool.rent({2, 3}, c.type, false);
        array.fill(7);
        pool.recycle(array, c.clearOnReturn);
        const MultiArray again = pool.rent({2, 3}, c.type, c.clearOnRent);
        // Each case uses its own element type, so the key holds only this array and the same
        // object must come back.
        EXPECT_TRUE(again.isSameObject(array));
        EXPECT_EQ(testing::multiArrayValues(again), std::vector<double>(6, c.expected))
            << platform::ml::dataTypeName(c.type);
    }
}

TEST(KokoroMultiArrayPool, PreallocateTopsTheStackUpOnly) {
    Pool pool;
    // Preallocate fills the stack up to count: 0 adds nothing, 5 adds five, 3 is already met, and
    // 6 adds one more.
    pool.preallocate({1, 9}, MultiArrayDataType::float32, 0, true);
    EXPECT_EQ(pool.storedCount({1, 9}, MultiArrayDataType::float32), 0u);
    pool.preallocate({1, 9}, MultiArrayDataType::float32, 5, true);
    EXPECT_EQ(pool.storedCount({1, 9}, MultiArrayDataType::float32), 5u);
    pool.preallocate({1, 9}, MultiArrayDataType::float32, 3, false);
    EXPECT_EQ(pool.storedCount({1, 9}, MultiArrayDataType::float32), 5u);
    pool.preallocate({1, 9}, MultiArrayDataType::float32, 6, false);
    EXPECT_EQ(pool.storedCount({1, 9}, MultiArrayDataType::float32), 6u);
    // A preallocated array rents out as all zeros.
    EXPECT_EQ(testing::multiArrayValues(pool.rent({1, 9}, MultiArrayDataType::float32, false)),
              std::vector<double>(9, 0.0));

    // A shape too large to make leaves the stack as it was.
    const std::vector<int64_t> huge{1, Pool::maxElementCount + 1};
    // The limit applies to the product of the dimensions: one past maxElementCount throws TTSError
    // and stores nothing, and so does 2 × (max/2 + 1) on rent.
    EXPECT_THROW(pool.preallocate(huge, MultiArrayDataType::int8, 2, false), TTSError);
    EXPECT_EQ(pool.storedCount(huge, MultiArrayDataType::int8), 0u);
    EXPECT_THROW(pool.rent({2, Pool::maxElementCount / 2 + 1}, MultiArrayDataType::int8, false), TTSError);
}

// MARK: Contexts

TEST(KokoroContexts, BindingsReachTaskGroupChildrenAndNestInnermostFirst) {
    testing::TemporaryHome home;
    const auto outer = std::make_shared<KokoroModelCache>();
    const auto inner = std::make_shared<KokoroModelCache>();
    const auto assets = std::make_shared<LexiconAssetManager>();
    const auto lexicon = std::make_shared<const TtsCustomLexicon>(TtsCustomLexicon::PhonemeMap{{"word", {"w"}}});

    const auto seen = KokoroSynthesizer::withModelCache(outer, [&] {
        return KokoroSynthesizer::withLexiconAssets(assets, [&] {
            return KokoroSynthesizer::withCustomLexicon(lexicon, [&] {
                // The first child is added while all three bindings are active, so it must see
                // outer, assets and lexicon.
                platform::concurrency::TaskGroup<std::vector<const void*>> group;
                group.addTask([] {
                    return std::vector<const void*>{KokoroSynthesizer::Context::modelCache().get().get(),
                                                    KokoroSynthesizer::Context::lexiconAssets().get().get(),
                                                    KokoroSynthesizer::Context::customLexicon().get().get()};
                });
                KokoroSynthesizer::withModelCache(inner, [&] {
                    // Added inside the inner binding, this child sees inner rather than outer.
                    group.addTask(
                        [] { return std::vector<const void*>{KokoroSynthesizer::Context::modelCache().get().get()}; });
                    // An absent custom lexicon can be bound over a present one.
                    KokoroSynthesizer::withCustomLexicon(
                        nullptr, [] { EXPECT_EQ(KokoroSynthesizer::Context::customLexicon().get(), nullptr); });
                });
                // Leaving the inner scope restores the outer cache.
                EXPECT_EQ(KokoroSynthesizer::Context::modelCache().get(), outer);
                return group.waitForAll();
            });
        });
    });
    ASSERT_EQ(seen.size(), 2u);
    // Children may finish in either order, so their results are told apart by size.
    const auto& full = seen[0].size() == 3 ? seen[0] : seen[1];
    const auto& nested = seen[0].size() == 3 ? seen[1] : seen[0];
    EXPECT_EQ(full, (std::vector<const void*>{outer.get(), assets.get(), lexicon.get()}));
    EXPECT_EQ(nested, (std::vector<const void*>{inner.get()}));
    // Outside every scope, no cache or assets are bound.
    EXPECT_EQ(KokoroSynthesizer::Context::modelCache().get(), nullptr);
    EXPECT_EQ(KokoroSynthesizer::Context::lexiconAssets().get(), nullptr);

    // The operation's error passes unchanged and the binding ends with it.
    EXPECT_THROW(KokoroSynthesizer::withModelCache(outer, []() -> int { throw std::out_of_range("kept"); }),
                 std::out_of_range);
    EXPECT_EQ(KokoroSynthesizer::Context::modelCache().get(), nullptr);
}

TEST(KokoroContexts, EachOperationWithoutItsContextSaysWhatIsMissing) {
    testing::TemporaryHome home;
    const auto expectProcessingFailed = [](const std::string& detail, const std::function<void()>& call) {
        const TTSError error = testing::errorThrownBy<TTSError>(call);
        EXPECT_EQ(error.kind(), TTSError::Case::processingFailed);
        EXPECT_EQ(error.detail(), detail);
    };
    // model, tokenLength, loadModel and loadVoiceEmbedding each need a bound model cache;
    // ensureRequiredFiles needs lexicon assets instead.
    expectProcessingFailed(modelCacheMessage, [] { KokoroSynthesizer::model(Variant::fiveSecond); });
    expectProcessingFailed(modelCacheMessage, [] { KokoroSynthesizer::tokenLength(Variant::fifteenSecond); });
    expectProcessingFailed(modelCacheMessage, [] { KokoroSynthesizer::loadModel(std::nullopt); });
    expectProcessingFailed(modelCacheMessage, [] { KokoroSynthesizer::loadVoiceEmbedding("af_heart", 10); });
    expectProcessingFailed(
        "KokoroSynthesizer requires lexicon assets context. Use KokoroTtsManager or withLexiconAssets(_:operation:).",
        [] { KokoroSynthesizer::ensureRequiredFiles(); });
}

TEST(KokoroContexts, BoundObjectsServeTheSynthesizer) {
    testing::tts::KokoroRepositoryContents contents;
    contents.kokoroModels = testing::tts::KokoroModelSetOptions{};
    testing::FakeRepositoryService service;
    // A repository holding the default synthetic models and the lexicon.
    testing::tts::publishKokoroRepository(service, service.home().root() / "staging", contents);
    const auto cache = std::make_shared<KokoroModelCache>();
    KokoroSynthesizer::withModelCache(cache, [&] {
        // Loads the 5s model alone; a child task then reads it through the inherited binding.
        KokoroSynthesizer::loadModel(Variant::fiveSecond);
        platform::concurrency::TaskGroup<int> group;
        group.addTask([] { return KokoroSynthesizer::tokenLength(Variant::fiveSecond); });
        EXPECT_EQ(group.waitForAll(), std::vector<int>{20});
        EXPECT_EQ(KokoroSynthesizer::tokenLength(Variant::fifteenSecond), 40);  // loaded on demand
        // The synthesizer serves the very model object the cache holds.
        EXPECT_TRUE(KokoroSynthesizer::model(Variant::fiveSecond).isSameObject(cache->model(Variant::fiveSecond)));
    });
    KokoroSynthesizer::withLexiconAssets(std::make_shared<LexiconAssetManager>(),
                                         [] { KokoroSynthesizer::ensureRequiredFiles(); });
    EXPECT_EQ(testing::readFileText(testing::tts::kokoroCacheFolder(service.home()) / "us_lexicon_cache.json"),
              contents.lexicon);
}

// MARK: The synthetic Kokoro model the synthesis tests read back

TEST(SyntheticKokoroModel, DurationsAndAToneCarryTheIdsAndTheVoice) {
    testing::TemporaryHome home;
    testing::tts::KokoroModelSetOptions options;
    // The 15s model gives constant audio, and the 5s model demands a source_noise input.
    options.fifteenSecond.output = testing::tts::KokoroOutput::constant;
    options.fiveSecond.declaresSourceNoise = true;
    testing::tts::writeKokoroModels(home.root(), options);
    const auto five = platform::ml::Model::load(home.root() / "kokoro_21_5s.mlmodelc");
    const auto fifteen = platform::ml::Model::load(home.root() / "kokoro_21_15s.mlmodelc");

    // Builds inputs for a given token length: non-zero ids at positions 1, 2 and 5, a mask over
    // the first four positions, and a reference whose first value, 0.5, sets the tone's amplitude.
    const auto inputs = [](int64_t tokens) {
        std::vector<double> ids(static_cast<size_t>(tokens), 0.0);
        std::vector<double> mask(static_cast<size_t>(tokens), 0.0);
        ids[1] = 5;
        ids[2] = 7;
        ids[5] = 9;  // outside the mask: no duration
        for (size_t i = 0; i < 4; ++i) mask[i] = 1;
        std::vector<double> reference(8, 0.0);
        reference[0] = 0.5;
        return platform::ml::DictionaryFeatureProvider{
            {"input_ids", testing::makeMultiArray({1, tokens}, MultiArrayDataType::int32, ids)},
            {"attention_mask", testing::makeMultiArray({1, tokens}, MultiArrayDataType::int32, mask)},
            {"ref_s", testing::makeMultiArray({1, 8}, MultiArrayDataType::float32, reference)},
            {"random_phases", MultiArray({1, 9}, MultiArrayDataType::float32)},
        };
    };
    auto fiveInputs = inputs(20);
    EXPECT_THROW(five.prediction(fiveInputs), std::exception);  // its declared noise is required
    fiveInputs.set("source_noise", MultiArray({1, 120000, 9}, MultiArrayDataType::float16));
    const auto tone = five.prediction(fiveInputs);
    std::vector<double> durations(20, 0.0);
    // Durations are 1 only for the non-zero ids inside the mask, at positions 1 and 2; the zeros
    // at 0 and 3 and the id 9 outside the mask get none.
    durations[1] = durations[2] = 1;
    EXPECT_EQ(testing::multiArrayValues(*tone.multiArray("pred_dur")), durations);
    const auto audio = testing::multiArrayValues(*tone.multiArray("audio"));
    // Two frames of 600 samples plus 1200 more, 2400 in all.
    ASSERT_EQ(audio.size(), 2u * 600 + 1200);
    // Samples across the whole output, up to 2399, follow the tone of the first id, 5.
    for (const size_t n : {size_t{0}, size_t{7}, size_t{2399}}) {
        EXPECT_FLOAT_EQ(static_cast<float>(audio[n]), testing::tts::kokoroToneSample(0.5f, 5, static_cast<int64_t>(n)));
    }
    // 100 Hz per id: id 5 is a 500 Hz tone at 24 kHz.
    EXPECT_NEAR(testing::tts::kokoroToneSample(0.5f, 5, 12), 0.5 * std::sin(2 * std::numbers::pi * 500 * 12 / 24000.0),
                1e-6);

    const auto constant = testing::multiArrayValues(*fifteen.prediction(inputs(40)).multiArray("audio"));
    // The constant model fills all 2400 samples with 0.5.
    EXPECT_EQ(constant, std::vector<double>(2 * 600 + 1200, 0.5));
}

// MARK: Utilities

TEST(KokoroSanitizeInput, DelimitersAndBlankRunsGo) {
    // Brackets, parentheses and braces are removed, blank runs of any kind collapse to one space,
    // and the ends are trimmed.
    EXPECT_EQ(KokoroSynthesizer::sanitizeInput(" \t [hello]   \n (world)  \n"), "hello world");
    EXPECT_EQ(KokoroSynthesizer::sanitizeInput("a{b}c"), "abc");
    // A run long enough to exhaust the search's backtracking states when each blank kept one.
    EXPECT_EQ(KokoroSynthesizer::sanitizeInput("a" + std::string(1000000, ' ') + "b"), "a b");
    // removeDelimiterCharacters only drops the delimiters; spaces, accented letters and the right
    // quote stay.
    EXPECT_EQ(KokoroSynthesizer::removeDelimiterCharacters("(é) [x] {y}\u2019"), "é x y\u2019");

    const struct {
        std::string input;
        std::string detail;
    } failures[] = {
        {"( )", "Input text is empty after stripping parentheses"},
        {" [ ] \t{}", "Input text is empty after stripping parentheses"},
        {"  \t\n ", "Input text is empty"},
        {"", "Input text is empty"},
    };
    for (const auto& f : failures) {
        const TTSError error = testing::errorThrownBy<TTSError>([&] { KokoroSynthesizer::sanitizeInput(f.input); });
        EXPECT_EQ(error.kind(), TTSError::Case::processingFailed) << f.input;
        EXPECT_EQ(error.detail(), f.detail) << f.input;
    }
}

TEST(KokoroPhonemeIds, BoundaryZerosAroundKnownPhonemes) {
    testing::LogCapture capture;
    // Each known phoneme maps through the given vocabulary; an unknown one is dropped with an
    // error log, and a 0 is placed at both ends.
    EXPECT_EQ(KokoroSynthesizer::phonemesToInputIds({"a", "?", "b"}, {{"a", 1}, {"b", 2}}),
              (std::vector<int32_t>{0, 1, 2, 0}));
    EXPECT_EQ(capture.messages(platform::system::LogType::error),
              std::vector<std::string>{"Missing phoneme in vocab: '?'"});
    // Even no phonemes give the two boundary zeros.
    EXPECT_EQ(KokoroSynthesizer::phonemesToInputIds({}, {{"a", 1}}), (std::vector<int32_t>{0, 0}));
}

TEST(KokoroDirectorySize, SumsFilesAtEveryDepth) {
    testing::TemporaryHome home;
    const fs::path folder = home.root() / "sized";
    testing::writeFileContents(folder / "a.bin", "123");
    testing::writeFileContents(folder / "nested" / "deeper" / "b.bin", "12345");
    fs::create_directories(folder / "empty");
    fs::create_symlink(folder / "missing-target", folder / "dangling");
    // 3 + 5 bytes from files at two depths; the empty folder and the dangling link add nothing.
    EXPECT_EQ(KokoroSynthesizer::directorySize(folder), 8);
    // An absent path and a path to a plain file both report 0.
    EXPECT_EQ(KokoroSynthesizer::directorySize(home.root() / "absent"), 0);
    EXPECT_EQ(KokoroSynthesizer::directorySize(folder / "a.bin"), 0);
}

// The lexicon and vocabulary the coverage tests load; every test loads the same ones, since the
// shared lexicon is loaded once per process.
class KokoroCoverageTest : public ::testing::Test {
protected:
    // Writes the lexicon and vocabulary, resets the shared vocabulary and G2P model so none is
    // left loaded from another test, then loads the simple phoneme dictionary.
    KokoroCoverageTest() {
        const fs::path kokoro = testing::tts::kokoroCacheFolder(service_.home());
        testing::writeFileContents(kokoro / "us_lexicon_cache.json",
                                   R"({"lower": {"cab": ["k", "æ", "b"], "don't": ["b", "a"]}, "caseSensitive": {}})");
        testing::writeFileContents(kokoro / "vocab_index.json", testing::tts::KokoroRepositoryContents{}.vocabulary);
        KokoroVocabulary::shared().resetForTesting();
        G2PModel::shared().resetForTesting();
        KokoroSynthesizer::loadSimplePhonemeDictionary();
    }

    static std::string detailOfCoverageFailure(const std::string& text) {
        const TTSError error =
            testing::errorThrownBy<TTSError>([&] { KokoroSynthesizer::validateTextHasDictionaryCoverage(text); });
        EXPECT_EQ(error.kind(), TTSError::Case::processingFailed);
        return error.detail();
    }

    // Nine words no lexicon has (one twice); only the first eight are collected, so "aa" is not.
    static constexpr const char* nineUnknownWords = "Zi zh, zg zf ze zd zc ZC aa";

    testing::FakeRepositoryService service_;
    // CI is unset for every test so missing G2P models fail rather than only warn; the CI test
    // sets it again itself.
    testing::ScopedEnvironment ci_{"CI", std::nullopt};
};

TEST_F(KokoroCoverageTest, LexiconWordsNeedNoGraphemeToPhonemeModel) {
    // The default repository vocabulary has five entries.
    EXPECT_EQ(KokoroVocabulary::shared().getVocabulary().size(), 5u);
    // A right single quotation mark is looked up as an apostrophe, upper case as lower case;
    // punctuation goes, and a piece of punctuation alone is no word.
    KokoroSynthesizer::validateTextHasDictionaryCoverage("Don\u2019t  CAB!\n(cab) ... ");
    // Quotation marks around a word become apostrophes that stay: no lexicon has "'cab'".
    EXPECT_NE(detailOfCoverageFailure("\u2018cab\u2019").find("OOV words ('cab')"), std::string::npos);
}

TEST_F(KokoroCoverageTest, UnknownWordsWithoutTheModelFailNamingFiveOfThem) {
    // ZC and zc count as one word, so eight distinct words reach the list; the five named are the
    // first in sorted order.
    const std::string detail = detailOfCoverageFailure(nineUnknownWords);
    const std::string prefix = "G2P models unavailable but required for OOV words (zc, zd, ze, zf, zg): ";
    EXPECT_EQ(detail.substr(0, prefix.size()), prefix) << detail;
    // More detail follows the word list.
    EXPECT_GT(detail.size(), prefix.size());
}

TEST_F(KokoroCoverageTest, UnderCIOneLineGoesToStandardOutputInstead) {
    // Setting CI, even to an empty value, turns the failure into one warning line on standard
    // output.
    const testing::ScopedEnvironment ci("CI", "");
    testing::LogCapture capture(testing::LogCapture::Streams::standardErrorAndOutput);
    KokoroSynthesizer::validateTextHasDictionaryCoverage(nineUnknownWords);
    EXPECT_EQ(capture.standardOutputText(),
              "Warning: G2P models unavailable in CI environment. OOV words (zc, zd, ze, zf, zg) will be skipped or "
              "incorrect.\n");
}

TEST_F(KokoroCoverageTest, UnknownWordsPassWhenTheModelLoads) {
    // With English G2P models written into the cache folder, the unknown words are covered.
    testing::tts::writeEnglishG2PModels(testing::tts::kokoroCacheFolder(service_.home()));
    KokoroSynthesizer::validateTextHasDictionaryCoverage(nineUnknownWords);
    // With the default vocabulary, one of the three phonemes has no id, so only two ids sit
    // between the boundary zeros.
    EXPECT_EQ(KokoroSynthesizer::phonemesToInputIds({"a", "k", "z"}), (std::vector<int32_t>{0, 1, 3, 0}));
}

}  // namespace
}  // namespace tessaro
