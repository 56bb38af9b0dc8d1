/*
 * Tests that TtsResourceDownloader fetches lexicon files and voice embedding JSON from a fake
 * repository service into a Kokoro cache folder under the fake home, and does so only when the
 * file is absent. The fixture publishes a Kokoro repository with one extra voice, and exposes the
 * cache folder, per-file routes and the server's request counter. Each test calls the static
 * ensure methods, then checks the files on disk, the request counts, the log entries or the thrown
 * TTSError. Together the tests cover caching, 404 handling, refusal of ids and names that could
 * escape their folder, and refusal of bodies that are not JSON documents.
 */
#include "speech/TTS/Kokoro/TtsResourceDownloader.h"

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "speech/TTS/Kokoro/KokoroVocabulary.h"
#include "speech/TTS/Kokoro/TTSError.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ThrownError.h"
#include "tests/support/repo/FakeRepositoryService.h"
#include "tests/support/repo/FolderContents.h"
#include "tests/support/tts/KokoroRepository.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using testing::errorThrownBy;
using testing::readFileText;
using testing::regularFilesUnder;
using testing::ScriptedResponse;

class TtsResourceDownloaderTest : public ::testing::Test {
protected:
    TtsResourceDownloaderTest() {
        // The extra voice is added to contents_ before publishing, so the published repository
        // serves an id that is not among the usual voices.
        contents_.voices["xx_custom_1"] = "[1, 2, 3]";
        // The repository is staged under the fake home root, and the returned pointer is used for
        // route lookups.
        repository_ = &testing::tts::publishKokoroRepository(service_, service_.home().root() / "staging", contents_);
    }

    fs::path kokoro() const { return testing::tts::kokoroCacheFolder(service_.home()); }
    std::string route(const std::string& path) const { return repository_->fileRoute(path); }
    // Counts requests on every route, so a cache hit is seen as an unchanged total.
    size_t requests() { return service_.server().requestCount(); }

    testing::tts::KokoroRepositoryContents contents_;
    testing::FakeRepositoryService service_;
    testing::FakeRepository* repository_ = nullptr;
};

TEST_F(TtsResourceDownloaderTest, LexiconAndVoiceAreEachFetchedOnceIntoTheirFolders) {
    testing::LogCapture capture;
    // The first call for each asset issues one request: lexicon, then af_heart, then xx_custom_1,
    // for a total of 3.
    const fs::path lexicon = TtsResourceDownloader::ensureLexiconFile("us_lexicon_cache.json");
    EXPECT_EQ(lexicon, kokoro() / "us_lexicon_cache.json");
    TtsResourceDownloader::ensureVoiceEmbedding("af_heart");
    // An id outside the known voices is fetched like any other.
    TtsResourceDownloader::ensureVoiceEmbedding("xx_custom_1");
    // The repeated lexicon and af_heart calls are answered from disk, so the total stays at 3 and
    // the path returned is the same as the first one.
    EXPECT_EQ(TtsResourceDownloader::ensureLexiconFile("us_lexicon_cache.json"), lexicon);
    TtsResourceDownloader::ensureVoiceEmbedding("af_heart");

    EXPECT_EQ(readFileText(lexicon), contents_.lexicon);
    EXPECT_EQ(readFileText(kokoro() / "voices" / "af_heart.json"), contents_.voices.at("af_heart"));
    EXPECT_EQ(readFileText(kokoro() / "voices" / "xx_custom_1.json"), "[1, 2, 3]");
    EXPECT_EQ(service_.server().requestCount(route("us_lexicon_cache.json")), 1u);
    EXPECT_EQ(service_.server().requestCount(route("voices/af_heart.json")), 1u);
    EXPECT_EQ(requests(), 3u);
    EXPECT_EQ(regularFilesUnder(kokoro()),
              (std::set<std::string>{"us_lexicon_cache.json", "voices/af_heart.json", "voices/xx_custom_1.json"}));
    // Each message appears once, so a call answered from the cache logs neither the download nor
    // the caching line.
    EXPECT_EQ(capture.entriesContaining("Voice embedding cached: af_heart").size(), 1u);
    EXPECT_EQ(capture.entriesContaining("Downloaded voice embedding JSON for af_heart").size(), 1u);
}

TEST_F(TtsResourceDownloaderTest, PresentFilesAreAnsweredWithoutAnyRequest) {
    // Whatever a present file holds, and whether the repository knows its name.
    testing::writeFileContents(kokoro() / "voices" / "af_heart.json", "");
    testing::writeFileContents(kokoro() / "unknown_lexicon.json", "not json at all");
    TtsResourceDownloader::ensureVoiceEmbedding("af_heart");
    EXPECT_EQ(TtsResourceDownloader::ensureLexiconFile("unknown_lexicon.json"), kokoro() / "unknown_lexicon.json");
    EXPECT_EQ(requests(), 0u);
    EXPECT_EQ(readFileText(kokoro() / "voices" / "af_heart.json"), "");
    EXPECT_EQ(readFileText(kokoro() / "unknown_lexicon.json"), "not json at all");
}

TEST_F(TtsResourceDownloaderTest, MissingVoiceGivesItsDetailAndWritesNothing) {
    const TTSError error = errorThrownBy<TTSError>([] { TtsResourceDownloader::ensureVoiceEmbedding("af_missing"); });
    // A 404 is reported as modelNotFound. The detail joins the voice-level prefix with the
    // download message that names the status.
    EXPECT_EQ(error.kind(), TTSError::Case::modelNotFound);
    EXPECT_EQ(error.detail(),
              "Voice embedding JSON unavailable for af_missing: Unexpected response (status 404) while downloading "
              "af_missing voice embedding JSON");
    EXPECT_EQ(service_.server().requestCount(route("voices/af_missing.json")), 1u);
    // The single failed attempt leaves no partial file in the cache.
    EXPECT_TRUE(regularFilesUnder(kokoro()).empty());
}

TEST_F(TtsResourceDownloaderTest, IdsAndNamesThatCouldLeaveTheirFolderAreRefusedBeforeAnyRequest) {
    const fs::path before = service_.home().root();
    const auto filesBefore = regularFilesUnder(before);
    // The rejected ids include a parent path, an empty id, a blank, a hyphen, a slash, an
    // extension, non-ASCII bytes, an embedded NUL (built with an explicit length of 4 so the NUL
    // is kept) and a trailing newline.
    const std::string voices[] = {"../../x", "",   "af heart",   "af-heart",           "voices/af_heart",
                                  "af_heart.json", "..", "af_\xC3\xA9", std::string("af\0x", 4), "af_heart\n"};
    for (const std::string& voice : voices) {
        const TTSError error = errorThrownBy<TTSError>([&] { TtsResourceDownloader::ensureVoiceEmbedding(voice); });
        EXPECT_EQ(error.kind(), TTSError::Case::modelNotFound) << voice;
        EXPECT_EQ(error.detail(), "Invalid voice id \"" + voice + "\"");
        // requireValidVoiceId must refuse the same ids, so the check inside ensureVoiceEmbedding
        // and the standalone check agree.
        EXPECT_THROW(TtsResourceDownloader::requireValidVoiceId(voice), TTSError) << voice;
    }
    // Each name is copied into a std::string so the detail can be built by concatenation. The
    // names cover parent paths, a leading dot, separators of both kinds, a blank, an absolute path
    // and an empty name.
    for (const std::string name : std::initializer_list<const char*>{"../us_lexicon_cache.json", ".hidden.json", ".", "..", "", "a/b.json", "a b.json",
                                   "/etc/passwd", "lexicon\\x.json"}) {
        const TTSError error = errorThrownBy<TTSError>([&] { TtsResourceDownloader::ensureLexiconFile(name); });
        EXPECT_EQ(error.kind(), TTSError::Case::modelNotFound) << name;
        EXPECT_EQ(error.detail(), "Invalid lexicon file name \"" + name + "\"");
    }
    EXPECT_EQ(requests(), 0u);
    // The whole home root is compared, not just the cache folder, so a refused name cannot write
    // anywhere else either.
    EXPECT_EQ(regularFilesUnder(before), filesBefore);
    // Letters of either case, digits and an underscore make a valid id.
    EXPECT_NO_THROW(TtsResourceDownloader::requireValidVoiceId("Zz_9"));
    EXPECT_NO_THROW(TtsResourceDownloader::ensureLexiconFile("us_lexicon_cache.json"));
}

// A status 200 whose body is no JSON object or array (an HTML error page, a bare value) is
// refused with the asset's own error, and nothing is written.
TEST_F(TtsResourceDownloaderTest, BodiesThatAreNoJsonDocumentAreNotStored) {
    // One row per asset: its repository path, the call that triggers the fetch, the expected error
    // kind and the prefix of the detail. The vocabulary fails as downloadFailed, while the other
    // two assets fail as modelNotFound.
    const struct {
        std::string label;
        std::string repositoryPath;
        std::function<void()> ensure;
        TTSError::Case kind;
        std::string detailStart;
    } assets[] = {
        {"lexicon", "us_lexicon_cache.json", [] { TtsResourceDownloader::ensureLexiconFile("us_lexicon_cache.json"); },
         TTSError::Case::modelNotFound, "Failed to download us_lexicon_cache.json: "},
        {"voice", "voices/af_heart.json", [] { TtsResourceDownloader::ensureVoiceEmbedding("af_heart"); },
         TTSError::Case::modelNotFound, "Voice embedding JSON unavailable for af_heart: "},
        {"vocabulary", "vocab_index.json", [] { KokoroVocabulary().getVocabulary(); }, TTSError::Case::downloadFailed,
         "Failed to obtain Kokoro vocabulary: "},
    };
    // Every body comes with a success status: an HTML page, a bare number, truncated JSON and
    // empty text.
    const ScriptedResponse bodies[] = {
        ScriptedResponse::html(200, "<!DOCTYPE html><html><body>Bad gateway</body></html>"),
        ScriptedResponse::json("42"),
        ScriptedResponse::json(R"({"truncated": [1, 2)"),
        ScriptedResponse::text(200, ""),
    };
    for (const auto& asset : assets) {
        for (const auto& body : bodies) {
            // Routes the asset's path to this body before each attempt.
            service_.server().route(route(asset.repositoryPath), body);
            const TTSError error = errorThrownBy<TTSError>(asset.ensure);
            EXPECT_EQ(error.kind(), asset.kind) << asset.label << ": " << body.body;
            // rfind with a start position of 0 matches only at the beginning, so this tests that
            // the detail starts with the prefix.
            EXPECT_EQ(error.detail().rfind(asset.detailStart, 0), 0u) << error.detail();
            // The cache must still be empty after every attempt, so no rejected body is ever
            // stored.
            EXPECT_TRUE(regularFilesUnder(kokoro()).empty()) << asset.label << ": " << body.body;
        }
    }
}

}  // namespace
}  // namespace tessaro
