/*
 * The tests drive KokoroSynthesizer's voice-embedding path. A JSON payload is parsed into one
 * float vector for a phoneme count, and the voice file is searched for in three folders. Each
 * parsed file is cached per voice, af_heart is the fallback voice, and width and float range are
 * checked. Fixture tests run inside a temporary home with the working folder moved into it. They
 * clear the process-wide embedding caches before and after, so a file cached by one test cannot
 * answer another. Captured logs pin down exactly which info, debug and error messages a call
 * writes.
 */
#include "speech/TTS/Kokoro/KokoroSynthesizer+VoiceEmbedding.h"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/Json.h"
#include "platform/ml/Model.h"
#include "platform/ml/MultiArray.h"
#include "speech/TTS/Kokoro/KokoroModelCache.h"
#include "speech/TTS/Kokoro/TTSError.h"
#include "speech/TTS/Kokoro/TtsModels.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/ml/MultiArrayTesting.h"
#include "tests/support/tts/KokoroModels.h"
#include "tests/support/tts/KokoroRepository.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using platform::foundation::Json;
using platform::system::LogType;

// Parses the text and asks for the vector for phonemeCount. The default voice "af_x" makes an
// "af_x" key in the object cases the voice's own key.
std::optional<std::vector<float>> parsed(const char* json, int phonemeCount, const std::string& voice = "af_x") {
    return KokoroSynthesizer::parseVoiceEmbeddingVector(Json::parse(json), voice, phonemeCount);
}

// The cases trace the selection order. A top-level array is the vector itself. In an object, a
// usable "embedding" list comes first, then the voice's own key, then numeric keys, taking the
// largest key not above the count: keys 10, 20 and 30 give 20 for 25 and 30 for 35. "+20" counts
// as 20, while "20a" and an overflowing key are skipped. A list holding null, strings, booleans or
// nested lists is unusable, and the search moves on or gives nullopt.
TEST(VoiceEmbeddingVector, EveryAcceptedShape) {
    using Vector = std::optional<std::vector<float>>;
    const struct {
        const char* json;
        int phonemeCount;
        Vector expected;
    } cases[] = {
        {"[0.5, -1, 2e-1]", 7, std::vector<float>{0.5f, -1.0f, 0.2f}},
        {"[]", 7, std::vector<float>{}},
        {R"({"embedding": [1], "af_x": [2], "10": [3]})", 10, std::vector<float>{1}},
        {R"({"embedding": "text", "af_x": [2], "10": [3]})", 10, std::vector<float>{2}},
        {R"({"embedding": [1, null], "af_x": [2, 3]})", 10, std::vector<float>{2, 3}},
        {R"({"10": [10], "20": [20], "30": [30]})", 20, std::vector<float>{20}},
        {R"({"10": [10], "20": [20], "30": [30]})", 25, std::vector<float>{20}},
        {R"({"10": [10], "20": [20], "30": [30]})", 35, std::vector<float>{30}},
        // Below every key: the first list the object enumerates (keys in sorted order here).
        {R"({"10": [10], "20": [20], "30": [30]})", 5, std::vector<float>{10}},
        {R"({"+20": [20], "10": [10]})", 25, std::vector<float>{20}},
        {R"({"20a": [99], "10": [10]})", 25, std::vector<float>{10}},
        {R"({"-5": [-5], "3": [3]})", 1, std::vector<float>{-5}},
        {R"({"99999999999999999999": [9], "1": [1]})", 5, std::vector<float>{1}},
        {R"({"20": ["x"], "a": "text", "b": [4]})", 20, std::vector<float>{4}},
        {R"({"a": "text", "b": {"c": [1]}})", 20, std::nullopt},
        {"[1, null]", 20, std::nullopt},
        {"[[1], [2]]", 20, std::nullopt},
        {"[1, \"2\"]", 20, std::nullopt},
        {"[true]", 20, std::nullopt},
    };
    for (const auto& c : cases) {
        // Streaming the JSON and the count makes a failing row identifiable in the output.
        EXPECT_EQ(parsed(c.json, c.phonemeCount), c.expected) << c.json << " @" << c.phonemeCount;
    }
}

// Switches the process's working folder for a scope.
class ScopedWorkingDirectory {
public:
    // The previous folder is captured before the new one is created and entered, so the destructor
    // can return to it.
    explicit ScopedWorkingDirectory(const fs::path& folder) : previous_(fs::current_path()) {
        fs::create_directories(folder);
        fs::current_path(folder);
    }
    // Restores the folder even when a test fails partway. Copying is deleted, so the restore runs
    // exactly once.
    ~ScopedWorkingDirectory() { fs::current_path(previous_); }
    ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
    ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

private:
    fs::path previous_;
};

// Matches the payload writeHeart writes; its eight values fit the width 8 that every fetch here
// passes.
const std::vector<float> heartVector{0.5f, 0.25f, 0, 0, 0, 0, 0, 0};

class VoiceEmbeddingTest : public ::testing::Test {
protected:
    // The embedding caches are process-wide. Resetting them on both sides keeps files cached by
    // earlier tests out of this one.
    VoiceEmbeddingTest() { KokoroSynthesizer::resetVoiceEmbeddingCachesForTesting(); }
    ~VoiceEmbeddingTest() override { KokoroSynthesizer::resetVoiceEmbeddingCachesForTesting(); }

    // This is home_/work, because cwd_ switched the process into it.
    static fs::path work() { return fs::current_path(); }
    fs::path cacheVoices() const { return testing::tts::kokoroCacheFolder(home_) / "voices"; }
    void writeVoice(const fs::path& folder, const std::string& voice, const std::string& json) const {
        testing::writeFileContents(folder / (voice + ".json"), json);
    }
    void writeHeart() const { writeVoice(cacheVoices(), "af_heart", "[0.5, 0.25, 0, 0, 0, 0, 0, 0]"); }

    // Every fetch must throw a TTSError, which is returned for inspection; the width is always 8.
    static TTSError fetchFailure(const std::string& voice, int phonemeCount = 10) {
        return testing::errorThrownBy<TTSError>(
            [&] { KokoroSynthesizer::fetchVoiceEmbeddingData(voice, phonemeCount, 8); });
    }
    // Only error-level messages count as warnings in these tests.
    static std::vector<std::string> warnings(const testing::LogCapture& capture) {
        return capture.messages(LogType::error);
    }

    // home_ is declared before cwd_, so it is built first and destroyed last. The working folder
    // is restored before the temporary home goes away.
    testing::TemporaryHome home_;
    ScopedWorkingDirectory cwd_{home_.root() / "work"};
};

// The first call reads and logs at info. Once the file is deleted, calls for any count are served
// from the parsed file kept in the cache and logged at debug.
TEST_F(VoiceEmbeddingTest, TheFileIsReadOnceAndLaterCallsReuseIt) {
    writeVoice(cacheVoices(), "af_bella", R"({"10": [1, 0, 0, 0, 0, 0, 0, 0], "20": [0, 3, 4, 0, 0, 0, 0, 0]})");
    testing::LogCapture capture;
    const auto first = KokoroSynthesizer::fetchVoiceEmbeddingData("af_bella", 10, 8);
    EXPECT_EQ(first.voiceID, "af_bella");
    EXPECT_EQ(first.vector, (std::vector<float>{1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_FLOAT_EQ(first.l2Norm, 1.0f);

    fs::remove(cacheVoices() / "af_bella.json");
    EXPECT_EQ(KokoroSynthesizer::fetchVoiceEmbeddingData("af_bella", 10, 8), first);
    // Count 22 selects key "20", the largest not above 22. Its norm is sqrt(9 + 16) = 5.
    const auto other = KokoroSynthesizer::fetchVoiceEmbeddingData("af_bella", 22, 8);  // from the kept file
    EXPECT_EQ(other.vector, (std::vector<float>{0, 3, 4, 0, 0, 0, 0, 0}));
    EXPECT_FLOAT_EQ(other.l2Norm, 5.0f);

    EXPECT_EQ(capture.messages(LogType::info),
              std::vector<std::string>{"Loaded voice embedding: af_bella, dim=8, l2norm=1.000"});
    EXPECT_EQ(capture.messages(LogType::debug),
              (std::vector<std::string>{"Reusing cached voice embedding: af_bella, dim=8, l2norm=1.000",
                                        "Reusing cached voice embedding: af_bella, dim=8, l2norm=5.000"}));
    EXPECT_TRUE(warnings(capture).empty());
}

// The search order is working/voices, then the working folder, then the cache's voices folder.
// af_sky is found at the first stop, af_nova at the second.
TEST_F(VoiceEmbeddingTest, TheWorkingFolderWinsOverTheCache) {
    writeVoice(work() / "voices", "af_sky", "[1, 1, 1, 1, 1, 1, 1, 1]");
    writeVoice(work(), "af_sky", "[2, 2, 2, 2, 2, 2, 2, 2]");
    writeVoice(cacheVoices(), "af_sky", "[3, 3, 3, 3, 3, 3, 3, 3]");
    writeVoice(work(), "af_nova", "[2, 2, 2, 2, 2, 2, 2, 2]");
    writeVoice(cacheVoices(), "af_nova", "[3, 3, 3, 3, 3, 3, 3, 3]");
    EXPECT_EQ(KokoroSynthesizer::fetchVoiceEmbeddingData("af_sky", 10, 8).vector, std::vector<float>(8, 1));
    EXPECT_EQ(KokoroSynthesizer::fetchVoiceEmbeddingData("af_nova", 10, 8).vector, std::vector<float>(8, 2));
    // With explicit folders the candidate list shows the same three-step order as plain paths.
    EXPECT_EQ(KokoroSynthesizer::candidateVoiceEmbeddingURLs("af_sky", "/w", "/v"),
              (std::vector<fs::path>{"/w/voices/af_sky.json", "/w/af_sky.json", "/v/af_sky.json"}));
}

// Each unusable voice still yields af_heart's vector, with exactly two error messages: the cause,
// then the fallback notice.
TEST_F(VoiceEmbeddingTest, AVoiceWithoutAUsableVectorFallsBackToHeart) {
    writeHeart();
    writeVoice(cacheVoices(), "af_null", "[1, null, 0, 0, 0, 0, 0, 0]");
    writeVoice(cacheVoices(), "af_broken", "[1, 2");
    writeVoice(cacheVoices(), "af_huge", "[1]");
    // Extends the file to (32 << 20) + 1 = 33554433 bytes, one byte past 32 MiB, without writing
    // that data to disk.
    fs::resize_file(cacheVoices() / "af_huge.json", (std::uintmax_t{32} << 20) + 1);  // sparse
    const struct {
        std::string voice;
        std::string firstWarning;  // its beginning
        std::string alsoIn = {};   // a part of its end
    } cases[] = {
        {"af_null",
         "Voice embedding payload lacked usable vector for af_null at " + (cacheVoices() / "af_null.json").string()},
        {"af_broken", "Failed to load voice embedding for af_broken: "},
        {"af_absent",
         "Failed to load voice embedding for af_absent: Model Voice embedding unavailable for af_absent; "
         "checked paths: " +
             (work() / "voices" / "af_absent.json").string() + ", " + (work() / "af_absent.json").string() + ", " +
             (cacheVoices() / "af_absent.json").string() + " not found"},
        // A file beyond any real voice's size is not read.
        {"af_huge", "Failed to load voice embedding for af_huge: ", "is too large: 33554433 bytes"},
        // An id that is no plain voice id never becomes a path.
        {"../af_heart",
         "Failed to load voice embedding for ../af_heart: Model Invalid voice id \"../af_heart\" not found"},
    };
    for (const auto& c : cases) {
        testing::LogCapture capture;
        const auto data = KokoroSynthesizer::fetchVoiceEmbeddingData(c.voice, 10, 8);
        EXPECT_EQ(data.voiceID, "af_heart") << c.voice;
        EXPECT_EQ(data.vector, heartVector) << c.voice;
        const auto logged = warnings(capture);
        ASSERT_EQ(logged.size(), 2u) << c.voice;
        // Compares only the beginning of the first message, since the rest of some messages
        // varies.
        EXPECT_EQ(logged[0].substr(0, c.firstWarning.size()), c.firstWarning) << logged[0];
        // Searches past the prefix. An empty alsoIn is found at that position, so rows without it
        // always pass.
        EXPECT_NE(logged[0].find(c.alsoIn, c.firstWarning.size()), std::string::npos) << logged[0];
        EXPECT_EQ(logged[1], "Voice embedding for " + c.voice + " not found; falling back to af_heart");
    }
}

// When even af_heart fails, the error lists every voice tried and names a single path.
TEST_F(VoiceEmbeddingTest, FailuresNameTheVoicesAndOnePath) {
    const fs::path heartInWork = work() / "voices" / "af_heart.json";
    {
        // The fallback voice itself is missing: no fallback is tried.
        testing::LogCapture capture;
        // Asking for af_heart itself logs one error and throws, because there is nothing left to
        // fall back to.
        const TTSError error = fetchFailure("af_heart");
        EXPECT_EQ(error.kind(), TTSError::Case::modelNotFound);
        EXPECT_EQ(error.detail(), "Voice embedding unavailable for af_heart; checked " + heartInWork.string());
        const auto logged = warnings(capture);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].rfind("Failed to load voice embedding for af_heart: ", 0), 0u);
    }
    EXPECT_EQ(fetchFailure("af_nope").detail(),
              "Voice embedding unavailable for af_nope, af_heart; checked " + heartInWork.string());

    // The fallback's own file without a vector is the path named.
    writeVoice(cacheVoices(), "af_heart", R"({"name": "no vector"})");
    EXPECT_EQ(fetchFailure("af_nope").detail(), "Voice embedding unavailable for af_nope, af_heart; checked " +
                                                    (cacheVoices() / "af_heart.json").string());
}

// A vector of the wrong width throws modelNotFound with the expected and actual lengths. It does
// not fall back and logs no error.
TEST_F(VoiceEmbeddingTest, AWrongWidthFailsWithoutFallback) {
    writeHeart();
    writeVoice(cacheVoices(), "af_empty", "[]");
    writeVoice(cacheVoices(), "af_wide", "[1, 2, 3, 4]");
    testing::LogCapture capture;
    const TTSError empty = fetchFailure("af_empty");
    EXPECT_EQ(empty.kind(), TTSError::Case::modelNotFound);
    EXPECT_EQ(empty.detail(), "Voice embedding for af_empty has unexpected length (expected 8, got 0)");
    EXPECT_EQ(fetchFailure("af_wide").detail(),
              "Voice embedding for af_wide has unexpected length (expected 8, got 4)");
    // A vector of the wrong width stays cached and fails again.
    EXPECT_EQ(fetchFailure("af_wide").detail(),
              "Voice embedding for af_wide has unexpected length (expected 8, got 4)");
    EXPECT_TRUE(warnings(capture).empty());
}

// 1e39 exceeds the largest finite 32-bit float (about 3.4e38). Such a value is refused as
// corruptedModel, and the error names the file.
TEST_F(VoiceEmbeddingTest, AValueBeyondTheFloatRangeIsRefusedNamingTheFile) {
    writeHeart();
    // 1e39 is a JSON number no 32-bit float holds; the counted shape is checked per count.
    const struct {
        std::string voice;
        std::string json;
        int phonemeCount;
    } cases[] = {
        {"af_huge", "[1e39, 0, 0, 0, 0, 0, 0, 0]", 10},
        {"af_negative", "[0, 0, 0, 0, 0, 0, 0, -1e39]", 10},
        {"af_counted", R"({"5": [0, 0, 0, 0, 0, 0, 0, 0], "10": [0, 0, 0, 1e39, 0, 0, 0, 0]})", 12},
    };
    for (const auto& c : cases) {
        writeVoice(cacheVoices(), c.voice, c.json);
        // af_counted at count 12 selects key "10", whose fourth value is 1e39.
        const TTSError error = fetchFailure(c.voice, c.phonemeCount);
        EXPECT_EQ(error.kind(), TTSError::Case::corruptedModel) << c.voice;
        EXPECT_EQ(error.detail(),
                  "voice embedding " + (cacheVoices() / (c.voice + ".json")).string() + " (a value beyond the float range)");
    }
    // The finite vector of the same file still serves its own count.
    EXPECT_EQ(KokoroSynthesizer::fetchVoiceEmbeddingData("af_counted", 5, 8).voiceID, "af_counted");
}

// Four threads make the first call for the same voice at once. All must get the same data, and
// count 9 selects key "9".
TEST_F(VoiceEmbeddingTest, ConcurrentFirstCallsAgree) {
    writeVoice(cacheVoices(), "af_kore", R"({"5": [1, 2, 3, 4, 5, 6, 7, 8], "9": [8, 7, 6, 5, 4, 3, 2, 1]})");
    std::vector<KokoroSynthesizer::VoiceEmbeddingData> results(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&, i] { results[i] = KokoroSynthesizer::fetchVoiceEmbeddingData("af_kore", 9, 8); });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(result, results[0]);
    EXPECT_EQ(results[0].vector, (std::vector<float>{8, 7, 6, 5, 4, 3, 2, 1}));
}

// Entries are grouped by the length of their inputIds: 4, 3, 7 and 3 give the three counts {3, 4,
// 7}. Counts 3 and 4 take key "3", and count 7 takes key "6".
TEST_F(VoiceEmbeddingTest, AnUtteranceGetsOneVectorPerPhonemeCount) {
    writeVoice(cacheVoices(), "af_river", R"({"3": [3, 0, 0, 0, 0, 0, 0, 0], "6": [6, 0, 0, 0, 0, 0, 0, 0]})");
    struct Entry {
        std::vector<int32_t> inputIds;
    };
    const std::vector<Entry> entries{{{0, 1, 2, 0}}, {{0, 1, 0}}, {{0, 1, 2, 3, 4, 5, 0}}, {{0, 5, 0}}};
    const auto prepared = KokoroSynthesizer::prepareVoiceEmbeddingCache("af_river", entries, 8);
    ASSERT_EQ(prepared.size(), 3u);
    EXPECT_EQ(prepared.at(3).vector[0], 3);
    EXPECT_EQ(prepared.at(4).vector[0], 3);
    EXPECT_EQ(prepared.at(7).vector[0], 6);
    // A width of 9 does not match the file's 8 values, so preparation throws, here through the
    // overload that takes a set of counts.
    EXPECT_THROW(KokoroSynthesizer::prepareVoiceEmbeddingCache("af_river", std::set<int>{3}, 9), TTSError);
}

// loadVoiceEmbedding is given no width. It takes the width from the model cache bound by
// withModelCache, and the five-second model written here yields 8.
TEST_F(VoiceEmbeddingTest, ASingleLookupTakesTheWidthFromTheBoundModelCache) {
    writeHeart();
    testing::tts::writeKokoroModels(home_.root() / "local");
    TtsModels models;
    models.kokoroModels.emplace(ModelNames::TTS::Variant::fiveSecond,
                                platform::ml::Model::load(home_.root() / "local" / "kokoro_21_5s.mlmodelc"));
    const auto cache = std::make_shared<KokoroModelCache>();
    cache->registerPreloadedModels(models);
    const platform::ml::MultiArray array =
        KokoroSynthesizer::withModelCache(cache, [] { return KokoroSynthesizer::loadVoiceEmbedding("af_heart", 12); });
    EXPECT_EQ(array.shape(), (std::vector<int64_t>{1, 8}));
    EXPECT_EQ(array.dataType(), platform::ml::MultiArrayDataType::float32);
    // The helper returns values as doubles, so the expected floats are widened to compare.
    const std::vector<double> expected(heartVector.begin(), heartVector.end());
    EXPECT_EQ(testing::multiArrayValues(array), expected);
}

}  // namespace
}  // namespace tessaro
