/*
 * Tests KokoroSynthesizer::LexiconCache, which loads us_lexicon_cache.json from a folder into a
 * lower-case word map and a case-sensitive map of phoneme tokens, keeping only tokens in the
 * caller's allowed set. It also tests LexiconAssetManager, which fetches that file. ensureLoaded
 * either fills the maps or throws the missing-lexicon processingFailed error, logging a warning
 * first when the file existed but could not be parsed. Once a load has case-sensitive entries the
 * cache keeps it; otherwise every call reads the file again. The payload type round-trips through
 * Json under the keys lower and caseSensitive.
 */
#include "speech/TTS/Kokoro/KokoroSynthesizer+LexiconCache.h"

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/foundation/Json.h"
#include "speech/TTS/Kokoro/LexiconAssetManager.h"
#include "speech/TTS/Kokoro/TTSError.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/repo/FakeRepositoryService.h"
#include "tests/support/tts/KokoroRepository.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using KokoroLexiconCache = KokoroSynthesizer::LexiconCache;
using LexiconWordMap = KokoroLexiconCache::WordMap;
using testing::errorThrownBy;

// Detail every failed ensureLoaded carries, whether the file is absent, empty or malformed.
constexpr const char* missingLexicon = "Missing lexicon cache (expected us_lexicon_cache.json)";

class LexiconCacheTest : public ::testing::Test {
protected:
    // Folder handed to ensureLoaded; it lies under a temporary home, so each case can remove and
    // recreate it.
    fs::path folder() const { return home_.root() / "kokoro"; }
    void writeLexicon(const std::string& json) const { testing::writeFileContents(folder() / "us_lexicon_cache.json", json); }
    // Expects processingFailed, with a description that is the kind's prefix followed by the
    // missing-lexicon detail.
    void expectMissing(KokoroLexiconCache& cache, const std::set<std::string>& allowed) const {
        const TTSError error = errorThrownBy<TTSError>([&] { cache.ensureLoaded(folder(), allowed); });
        EXPECT_EQ(error.kind(), TTSError::Case::processingFailed);
        EXPECT_EQ(error.description(), std::string("Processing failed: ") + missingLexicon);
    }

    testing::TemporaryHome home_;
};

TEST_F(LexiconCacheTest, FilesThatGiveNoLexiconFailAsMissing) {
    const struct {
        // warns tells whether a 'Failed to load lexicon cache' warning is logged. An absent file
        // and a file with both maps empty fail silently, while unparsable JSON or a wrong shape
        // such as a string instead of a token list warn first.
        std::optional<std::string> json;  // none: no file
        bool warns;
    } cases[] = {
        {std::nullopt, false},
        {R"({"lower": {}, "caseSensitive": {}})", false},
        {R"({"lower": {"a": ["a"]}})", true},  // "caseSensitive" is required
        {R"({"lower": {"a": "a"}, "caseSensitive": {}})", true},
        {R"([1])", true},
        {"<html>", true},
    };
    for (const auto& c : cases) {
        fs::remove_all(folder());
        if (c.json) writeLexicon(*c.json);
        testing::LogCapture capture;
        KokoroLexiconCache cache;
        expectMissing(cache, {"a"});
        const auto warnings = capture.entriesContaining("Failed to load lexicon cache: ");
        EXPECT_EQ(warnings.size(), c.warns ? 1u : 0u) << c.json.value_or("no file");
        if (!warnings.empty()) {
            EXPECT_EQ(warnings[0].category, "KokoroSynthesizer");
        }
        // After a failed load the word map still exists and is empty.
        EXPECT_TRUE(cache.lexicons().word->empty());
    }
}

TEST_F(LexiconCacheTest, TokensOutsideTheAllowedSetAreDropped) {
    // Tokens outside the allowed set are removed from each entry, so 'ab' keeps a and b and 'x'
    // keeps an empty list. The JSON surrogate pair decodes to U+1D11E, which is allowed, and the
    // 'other' key is ignored.
    writeLexicon(R"({"lower": {"ab": ["a", "x", "b"], "x": ["x"], "na\u00efve": ["a"]},
                    "caseSensitive": {"AB": ["b", "\ud834\udd1e"]}, "other": 1})");
    testing::LogCapture capture;
    KokoroLexiconCache cache;
    cache.ensureLoaded(folder(), {"a", "b", "\U0001D11E"});
    const auto lexicons = cache.lexicons();
    EXPECT_EQ(*lexicons.word, (LexiconWordMap{{"ab", {"a", "b"}}, {"x", {}}, {"na\u00EFve", {"a"}}}));
    EXPECT_EQ(*lexicons.caseSensitive, (LexiconWordMap{{"AB", {"b", "\U0001D11E"}}}));
    // The logged count covers the lower-case map only, which has three entries.
    EXPECT_EQ(capture.entriesContaining("Loaded lexicon cache: 3 entries").size(), 1u);
    // Entries and tokens of both maps; words and tokens in UTF-16 units: "ab" 2+1+1, "x" 1,
    // "naïve" 5+1, "AB" 2+1 and the clef beyond U+FFFF 2.
    EXPECT_EQ(cache.metrics(), (KokoroLexiconCache::Metrics{4, 5, 16}));

    // An empty allowed set keeps every word but strips all of its tokens.
    KokoroLexiconCache nothingAllowed;
    nothingAllowed.ensureLoaded(folder(), {});
    EXPECT_EQ(*nothingAllowed.lexicons().word, (LexiconWordMap{{"ab", {}}, {"x", {}}, {"na\u00EFve", {}}}));
}

TEST_F(LexiconCacheTest, LoadedOnceUnlessWithoutCaseSensitiveEntries) {
    KokoroLexiconCache cache;
    writeLexicon(R"({"lower": {"a": ["a"]}, "caseSensitive": {"A": ["a"]}})");
    cache.ensureLoaded(folder(), {"a"});
    // Removing the folder shows the second call does not touch the disk.
    fs::remove_all(folder());
    cache.ensureLoaded(folder(), {"a"});  // kept: the file is not read again
    EXPECT_EQ(*cache.lexicons().word, (LexiconWordMap{{"a", {"a"}}}));

    // Without case-sensitive entries the file is read on every call, and a broken file empties
    // what was loaded.
    KokoroLexiconCache reread;
    writeLexicon(R"({"lower": {"a": ["a"]}, "caseSensitive": {}})");
    reread.ensureLoaded(folder(), {"a"});
    writeLexicon(R"({"lower": {"b": ["a"]}, "caseSensitive": {}})");
    reread.ensureLoaded(folder(), {"a"});
    EXPECT_EQ(*reread.lexicons().word, (LexiconWordMap{{"b", {"a"}}}));
    writeLexicon(R"({"lower": {}, "caseSensitive": {}})");  // empty: counts as missing, keeps the state
    expectMissing(reread, {"a"});
    EXPECT_EQ(*reread.lexicons().word, (LexiconWordMap{{"b", {"a"}}}));
    // Malformed JSON, unlike the empty file, clears the loaded maps and zeroes the metrics, and
    // the missing error is still thrown.
    writeLexicon("{broken");
    expectMissing(reread, {"a"});
    EXPECT_TRUE(reread.lexicons().word->empty());
    EXPECT_EQ(reread.metrics(), (KokoroLexiconCache::Metrics{0, 0, 0}));
}

TEST_F(LexiconCacheTest, PayloadWritesAndReadsItsTwoKeys) {
    // The first map is the lower map and the second the case-sensitive one, as the keys of the
    // expected JSON show.
    const KokoroLexiconCache::CachePayload payload{{{"cab", {"k", "\u00E6", "b"}}}, {{"Abba", {"\u00E6"}}}};
    const platform::foundation::Json json = payload;
    EXPECT_EQ(json, platform::foundation::readJson(R"({"lower": {"cab": ["k", "æ", "b"]}, "caseSensitive": {"Abba": ["æ"]}})"));
    EXPECT_EQ(json.get<KokoroLexiconCache::CachePayload>(), payload);
}

// ensureCoreAssets does not throw when the lexicon download fails. A 404 becomes one warning under
// the TTS subsystem and the LexiconAssetManager category, and no file is written.
TEST(LexiconAssetManager, FetchesTheLexiconOrOnlyWarns) {
    testing::FakeRepositoryService service;
    const fs::path lexicon = testing::tts::kokoroCacheFolder(service.home()) / "us_lexicon_cache.json";
    LexiconAssetManager manager;
    {
        testing::LogCapture capture;
        EXPECT_NO_THROW(manager.ensureCoreAssets());
        const auto warnings = capture.entriesContaining("Failed to download lexicon cache: Model Failed to download "
                                                        "us_lexicon_cache.json: Unexpected response (status 404)");
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].subsystem, "com.tessaro.tts");
        EXPECT_EQ(warnings[0].category, "LexiconAssetManager");
        EXPECT_FALSE(fs::exists(lexicon));
    }
    // After publishing, the same manager fetches the file and its bytes match the repository's
    // default lexicon.
    testing::tts::publishKokoroRepository(service, service.home().root() / "staging");
    manager.ensureCoreAssets();
    EXPECT_EQ(testing::readFileContents(lexicon), testing::tts::KokoroRepositoryContents{}.lexicon);
}

}  // namespace
}  // namespace tessaro
