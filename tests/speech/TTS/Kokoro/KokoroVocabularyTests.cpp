/*
 * Tests how KokoroVocabulary turns a cached vocab_index.json into a map from token strings to
 * 32-bit ids, when it downloads that file from the fake repository service, and how failures come
 * out as TTSError. Every test runs against a FakeRepositoryService whose home folder decides where
 * file() points. Tests either write the file there to skip the server or publish a repository to
 * exercise the download. A successful load is kept for the instance's lifetime, while a failed one
 * leaves nothing behind, so the next call starts over.
 */
#include "speech/TTS/Kokoro/KokoroVocabulary.h"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "speech/TTS/Kokoro/TTSError.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ThrownError.h"
#include "tests/support/repo/FakeRepositoryService.h"
#include "tests/support/tts/KokoroRepository.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using testing::errorThrownBy;
using VocabularyMap = KokoroVocabulary::Vocabulary;

class KokoroVocabularyTest : public ::testing::Test {
protected:
    // Path the vocabulary reads, inside the Kokoro cache folder under the fake service's home;
    // writing here lets a test avoid the download entirely.
    fs::path file() const { return testing::tts::kokoroCacheFolder(service_.home()) / "vocab_index.json"; }

    // Supplies the fake server and home folder; its request count shows whether a load went to the
    // network.
    testing::FakeRepositoryService service_;
};

TEST_F(KokoroVocabularyTest, FileShapesGiveTheirMapOrTheirError) {
    // Each case holds the file contents, the expected map or nullopt for an error, and either the
    // log line expected once on success or the error detail on failure. Any non-integer value
    // moves the loader to the generic-map path, where 2.7 becomes 2 and -2.9 becomes -2,
    // truncating toward zero. Null, booleans, arrays and values beyond 32 bits such as 1e12 are
    // skipped there.
    const struct {
        std::string json;
        std::optional<VocabularyMap> vocabulary;  // none: the error below
        std::string logOrDetail;
    } cases[] = {
        {R"({"vocab": {"a": 1, "b": 2}})", VocabularyMap{{"a", 1}, {"b", 2}}, "Loaded 2 vocabulary entries from integer map"},
        {R"({"vocab": {"a": 1, "b": 2.7, "c": "x"}})", VocabularyMap{{"a", 1}, {"b", 2}},
         "Loaded 2 vocabulary entries from generic map"},
        {R"({"vocab": {}, "other": 1})", VocabularyMap{}, "Loaded 0 vocabulary entries from integer map"},
        // Ids beyond 32 bits are skipped on either path.
        {R"({"vocab": {"a": 2147483647, "big": 2147483648, "low": -2147483649}})", VocabularyMap{{"a", 2147483647}},
         "Loaded 1 vocabulary entries from integer map"},
        {R"({"vocab": {"a": -2.9, "huge": 1e12, "n": null, "t": true, "l": [1]}})", VocabularyMap{{"a", -2}},
         "Loaded 1 vocabulary entries from generic map"},
        {R"({"tokens": {"a": 1}})", std::nullopt, "Missing 'vocab' key in Kokoro vocabulary"},
        {R"({"vocab": [1, 2]})", std::nullopt, "Missing 'vocab' key in Kokoro vocabulary"},
        {"[1, 2]", std::nullopt, "Unexpected Kokoro vocabulary format"},
        {"<html>", std::nullopt, "Unexpected Kokoro vocabulary format"},
    };
    // Each iteration rewrites the file and builds a fresh KokoroVocabulary, so no case sees a map
    // cached by another.
    for (const auto& c : cases) {
        testing::writeFileContents(file(), c.json);
        testing::LogCapture capture;
        KokoroVocabulary vocabulary;
        if (c.vocabulary) {
            EXPECT_EQ(vocabulary.getVocabulary(), *c.vocabulary) << c.json;
            EXPECT_EQ(capture.entriesContaining(c.logOrDetail).size(), 1u) << c.json;
        } else {
            // getVocabulary throws here; errorThrownBy captures the TTSError so its kind and
            // detail can be checked, and exactly one error-level log line goes with it.
            const TTSError error = errorThrownBy<TTSError>([&] { vocabulary.getVocabulary(); });
            EXPECT_EQ(error.kind(), TTSError::Case::processingFailed) << c.json;
            EXPECT_EQ(error.detail(), c.logOrDetail);
            EXPECT_EQ(capture.messages(platform::system::LogType::error).size(), 1u) << c.json;
        }
    }
    // The file was present in every case, so no case asked the server for anything.
    EXPECT_EQ(service_.server().requestCount(), 0u);
}

TEST_F(KokoroVocabularyTest, MissingFileIsDownloadedOnceAndKept) {
    // Publishes the default Kokoro repository; the cache file does not exist yet, so the first
    // call must download it.
    testing::tts::publishKokoroRepository(service_, service_.home().root() / "staging");
    testing::LogCapture capture;
    KokoroVocabulary vocabulary;
    const VocabularyMap expected{{"a", 1}, {"b", 2}, {"k", 3}, {"\u00E6", 4}, {" ", 5}};
    EXPECT_EQ(vocabulary.getVocabulary(), expected);
    // Deleting the cached file after the first load shows the second call answers from memory
    // rather than from disk or the network.
    std::filesystem::remove(file());
    EXPECT_EQ(vocabulary.getVocabulary(), expected);  // loaded once, kept
    EXPECT_EQ(service_.server().requestCount(), 1u);
    EXPECT_EQ(capture.entriesContaining("Vocabulary file not found in cache, downloading...").size(), 1u);
    // The vocabulary's logger is the synthesis subsystem's.
    const auto loaded = capture.entriesContaining("Loaded 5 vocabulary entries");
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].subsystem, "com.tessaro.tts");
    EXPECT_EQ(loaded[0].category, "KokoroVocabulary");
}

TEST_F(KokoroVocabularyTest, FailedLoadIsTriedAgainInFull) {
    KokoroVocabulary vocabulary;
    // Nothing served yet: the download fails and nothing is written.
    const TTSError missing = errorThrownBy<TTSError>([&] { vocabulary.getVocabulary(); });
    EXPECT_EQ(missing.kind(), TTSError::Case::downloadFailed);
    EXPECT_EQ(missing.detail(),
              "Failed to obtain Kokoro vocabulary: Unexpected response (status 404) while downloading vocab_index.json");
    // A failed download writes no partial file, so the later publish is fetched fresh.
    EXPECT_FALSE(fs::exists(file()));

    testing::tts::KokoroRepositoryContents contents;
    contents.vocabulary = R"({"vocab": {"x": 9}})";
    testing::tts::publishKokoroRepository(service_, service_.home().root() / "staging", contents);
    // The same instance that failed now downloads and loads, so a failure is not remembered.
    EXPECT_EQ(vocabulary.getVocabulary(), (VocabularyMap{{"x", 9}}));

    // An unreadable file fails too, and is read again on the next call.
    KokoroVocabulary other;
    fs::remove(file());
    // A directory at the file's path exists yet cannot be read as a file, giving processingFailed
    // with the read-failure prefix rather than a download error.
    fs::create_directories(file());
    const TTSError unreadable = errorThrownBy<TTSError>([&] { other.getVocabulary(); });
    EXPECT_EQ(unreadable.kind(), TTSError::Case::processingFailed);
    EXPECT_EQ(unreadable.detail().rfind("Failed to read Kokoro vocabulary: ", 0), 0u) << unreadable.detail();
    // Replacing the directory with a valid file shows the instance that failed kept no state from
    // its failure.
    fs::remove(file());
    testing::writeFileContents(file(), R"({"vocab": {"y": 1}})");
    EXPECT_EQ(other.getVocabulary(), (VocabularyMap{{"y", 1}}));
}

// shared() returns the same instance on every call. resetForTesting drops any vocabulary loaded
// earlier in the process, so this test's file is the one read, and the second reset leaves nothing
// for later tests.
TEST(KokoroVocabularyShared, OneInstanceThatTestsCanReset) {
    testing::FakeRepositoryService service;
    testing::writeFileContents(testing::tts::kokoroCacheFolder(service.home()) / "vocab_index.json", R"({"vocab": {"a": 1}})");
    KokoroVocabulary& shared = KokoroVocabulary::shared();
    EXPECT_EQ(&shared, &KokoroVocabulary::shared());
    shared.resetForTesting();
    EXPECT_EQ(shared.getVocabulary(), (VocabularyMap{{"a", 1}}));
    shared.resetForTesting();
}

}  // namespace
}  // namespace tessaro
