/*
 * Tests the Kokoro ANE resource downloader against a fake repository service. The fixture
 * publishes a repository holding real pinyin dictionaries, and each test calls one of the
 * downloader's static ensure functions with a models root taken from that service. Caching is
 * shown in two ways: the server's request count does not change across a call, and lines captured
 * by LogCapture record what happened. Voice packs and Mandarin dictionaries are checked before
 * they are written, so the failure cases route a bad response over one file and then confirm
 * nothing was left on disk. Optional Mandarin assets report that they are absent through an empty
 * optional and a log line, not an exception.
 */
#include "speech/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.h"

#include <limits>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "speech/ModelRegistry.h"
#include "speech/Shared/AssetDownloader.h"
#include "speech/TTS/KokoroAne/KokoroAneError.h"
#include "tests/support/ExpectErrorCase.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ThrownError.h"
#include "tests/support/repo/FakeRepositoryService.h"
#include "tests/support/repo/FolderContents.h"
#include "tests/support/tts/KokoroAneModels.h"
#include "tests/support/tts/MandarinAssets.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using testing::errorThrownBy;
using testing::readFileText;
using testing::ScriptedResponse;
using Downloader = KokoroAneResourceDownloader;

class KokoroAneResourceDownloaderTest : public ::testing::Test {
protected:
    // The dictionary entries go into contents_ before publishing so the published repository
    // carries them. The singles and phrases members are declared earlier than contents_, so their
    // initializers have already run by the time this body executes.
    KokoroAneResourceDownloaderTest() {
        // The dictionary files are parsed before they are kept, so they are real ones here.
        contents_.mandarinFiles["assets/pinyin_single.bin"] = singles;
        contents_.mandarinFiles["assets/pinyin_phrases.bin"] = phrases;
        // The staging folder sits under the fake home root, apart from the models directory. The
        // returned repository is used later to add files, list fetched files and form routes.
        repository_ = &testing::tts::publishKokoroAneRepository(service_, service_.home().root() / "staging", contents_);
    }

    // These come from the test helpers as a small singles table and a one-phrase table. The
    // downloader parses both before keeping them, so they must be valid encodings.
    const std::string singles = testing::tts::pinyinSinglesBytes({{0x4F60, {"n\xC7\x90"}}, {0x597D, {"h\xC7\x8Eo"}}});
    const std::string phrases = testing::tts::pinyinPhrasesBytes({{"\xE4\xBD\xA0\xE5\xA5\xBD", {"n\xC7\x90", "h\xC7\x8Eo"}}});

    fs::path root() const { return service_.modelsDirectory(); }
    fs::path english() const { return testing::tts::kokoroAneFolder(root(), false); }
    fs::path mandarin() const { return testing::tts::kokoroAneFolder(root(), true); }
    // Maps a repository-relative path to the server route that fetchedFiles reports and that
    // server().route overrides.
    std::string route(const std::string& path) const { return repository_->fileRoute(path); }
    // Counts the requests the fake server has seen since the last clearRequests. Tests compare it
    // before and after a call to prove a cache hit.
    size_t requests() { return service_.server().requestCount(); }

    testing::tts::KokoroAneRepositoryContents contents_;
    testing::FakeRepositoryService service_;
    testing::FakeRepository* repository_ = nullptr;
};

TEST_F(KokoroAneResourceDownloaderTest, RepositoryIsDownloadedOnlyWhileARequiredFileIsMissing) {
    // Both variants share one root. The Mandarin pass still logs exactly one download, so the
    // English files do not satisfy it.
    for (const bool zh : {false, true}) {
        const KokoroAneVariant variant = zh ? KokoroAneVariant::mandarin : KokoroAneVariant::english;
        const fs::path folder = zh ? mandarin() : english();
        testing::LogCapture capture;
        EXPECT_EQ(Downloader::ensureModels(variant, root()), folder);
        for (const std::string& name : variant.requiredModels()) EXPECT_TRUE(fs::exists(folder / name)) << name;
        EXPECT_EQ(capture.entriesContaining("Downloading Tolvrak Kokoro models (" + variant.rawValue() +
                                            ") from HuggingFace...").size(), 1u);
        const size_t afterDownload = requests();
        EXPECT_GT(afterDownload, 0u);

        // With every required file present, a second call must add no request and must log the
        // cache path instead.
        EXPECT_EQ(Downloader::ensureModels(variant, root()), folder);
        EXPECT_EQ(requests(), afterDownload);
        EXPECT_EQ(capture.entriesContaining("Tolvrak Kokoro models (" + variant.rawValue() + ") found in cache at " +
                                            folder.string()).size(), 1u);

        // One missing name, "vocab.json" or the polyphone bundle, brings the download back.
        fs::remove_all(folder / (zh ? "g2pw/g2pw.mlmodelc" : "vocab.json"));
        Downloader::ensureModels(variant, root());
        // The count only has to rise above the earlier total, because it keeps accumulating from
        // the first download.
        EXPECT_GT(requests(), afterDownload);
        EXPECT_TRUE(fs::exists(folder / (zh ? "g2pw/g2pw.mlmodelc" : "vocab.json")));
        // Resets the count so the next variant's afterDownload reflects only its own download.
        service_.server().clearRequests();
    }
}

TEST_F(KokoroAneResourceDownloaderTest, DefaultRootIsTheHomeSynthesisCache) {
    // ensureG2PAssets and the one-argument ensureModels take no root, so they resolve under the
    // fake home's .cache/tessaro. The assertion proves that folder did not exist beforehand.
    const fs::path cache = service_.home().home() / ".cache" / "tessaro";
    ASSERT_FALSE(fs::exists(cache));
    Downloader::ensureG2PAssets();
    EXPECT_EQ(testing::regularFilesUnder(cache / "Models" / "kokoro").count("g2p_vocab.json"), 1u);
    EXPECT_TRUE(fs::exists(cache / "Models" / "kokoro" / "G2PEncoder.mlmodelc" / "coremldata.bin"));
    // Neither the chain's folders nor the other models come along.
    for (const auto& path : repository_->fetchedFiles()) {
        EXPECT_EQ(path.find("/ANE"), std::string::npos) << path;
        EXPECT_EQ(path.find("Multilingual"), std::string::npos) << path;
        EXPECT_EQ(path.find("kokoro_21"), std::string::npos) << path;
    }
    const size_t before = requests();
    testing::LogCapture capture;
    // A repeat call finds the vocab and the encoder already in place, so it neither fetches nor
    // logs anything, not even a cache line.
    Downloader::ensureG2PAssets();
    EXPECT_EQ(requests(), before);
    EXPECT_TRUE(capture.entries().empty());
    // The default root for ensureModels is Models under the same cache, with the English bundles
    // in the ANE folder of kokoro-82m-coreml.
    EXPECT_EQ(Downloader::ensureModels(KokoroAneVariant::english), cache / "Models" / "kokoro-82m-coreml" / "ANE");
}

TEST_F(KokoroAneResourceDownloaderTest, VoicePacksLieBesideOrBelowTheBundles) {
    fs::create_directories(english());
    fs::create_directories(mandarin() / "voices");
    // The contents are placeholders on purpose: a pack already on disk is returned without a
    // request and without any check of its bytes.
    testing::writeFileContents(english() / "af_heart.bin", "present");
    testing::writeFileContents(mandarin() / "voices" / "zf_001.bin", "present");
    // English packs sit directly in the bundle folder, while Mandarin packs sit in its voices
    // subfolder.
    EXPECT_EQ(Downloader::ensureVoicePack("af_heart", english(), KokoroAneVariant::english), english() / "af_heart.bin");
    EXPECT_EQ(Downloader::ensureVoicePack("zf_001", mandarin(), KokoroAneVariant::mandarin),
              mandarin() / "voices" / "zf_001.bin");
    EXPECT_EQ(requests(), 0u);

    // Adds a Mandarin pack to the repository and republishes it so the later fetch can find it.
    repository_->addFile("ANE-zh/voices/zf_002.bin", testing::tts::voicePackBytes(3.0f)).publish();
    testing::LogCapture capture;
    EXPECT_EQ(Downloader::ensureVoicePack("af_bella", english(), KokoroAneVariant::english), english() / "af_bella.bin");
    EXPECT_EQ(Downloader::ensureVoicePack("zf_002", mandarin(), KokoroAneVariant::mandarin),
              mandarin() / "voices" / "zf_002.bin");
    // Remote paths mirror the local layout, ANE/ for English and ANE-zh/voices/ for Mandarin. Only
    // the two missing packs were fetched.
    EXPECT_EQ(repository_->fetchedFiles(),
              (std::vector<std::string>{route("ANE/af_bella.bin"), route("ANE-zh/voices/zf_002.bin")}));
    EXPECT_EQ(readFileText(english() / "af_bella.bin"), contents_.voices.at("af_bella"));
    EXPECT_EQ(capture.entriesContaining("Downloading voice pack 'af_bella' (english) from HuggingFace...").size(), 1u);
    // 510 KB is the size of a full pack: 130560 fp32 values (510 rows of 256, as the invalid-pack
    // cases show) make 522240 bytes, and 522240 / 1024 = 510.
    EXPECT_EQ(capture.entriesContaining("Downloaded voice pack 'af_bella' (510 KB)").size(), 1u);
    EXPECT_EQ(capture.entriesContaining("Downloaded voice pack 'zf_002' (510 KB)").size(), 1u);
}

TEST_F(KokoroAneResourceDownloaderTest, VoiceNamesAreCleanedBeforeTheyReachAPath) {
    fs::create_directories(english());
    // Dots and slashes are dropped, so the name stays inside the folder.
    EXPECT_EQ(Downloader::ensureVoicePack("../af_bella", english(), KokoroAneVariant::english), english() / "af_bella.bin");
    // The cleaned name is what reaches the route, so the only request asks for ANE/af_bella.bin.
    EXPECT_EQ(repository_->fetchedFiles(), (std::vector<std::string>{route("ANE/af_bella.bin")}));
    // This name also cleans to af_bella. That pack is now cached, so the request count stays at
    // one.
    EXPECT_EQ(Downloader::ensureVoicePack("af_b.el/la ", english(), KokoroAneVariant::english), english() / "af_bella.bin");
    EXPECT_EQ(requests(), 1u);
    // Letters and digits of any script stay (an address the registry refuses to form).
    const auto error = errorThrownBy<ModelRegistry::Error>(
        [&] { Downloader::ensureVoicePack("\xC3\xA9t\xC3\xA9/_\xD9\xA3.", english(), KokoroAneVariant::english); });
    // The registry error text ends with the address it tried to build, so its tail exposes the
    // cleaned name: the slash and the trailing dot are gone and the underscore is kept.
    const std::string tail = "/ANE/\xC3\xA9t\xC3\xA9_\xD9\xA3.bin";
    EXPECT_EQ(error.text().substr(error.text().size() - tail.size()), tail);

    // Combining marks stay with the letter or digit before them, never alone or after a separator.
    const struct {
        std::string name;
        std::string cleaned;
    } marked[] = {
        {"e\xCC\x81t\xC3\xA9", "e\xCC\x81t\xC3\xA9"},
        {"\xE0\xA4\xB9\xE0\xA4\xBF\xE0\xA4\xA8\xE0\xA5\x8D\xE0\xA4\xA6\xE0\xA5\x80",
         "\xE0\xA4\xB9\xE0\xA4\xBF\xE0\xA4\xA8\xE0\xA5\x8D\xE0\xA4\xA6\xE0\xA5\x80"},  // Hindi, with signs and a virama
        {"\xCC\x81" "a./\xCC\x81" "b_\xCC\x81" "c\xC3\xA9", "ab_c\xC3\xA9"},
    };
    // Each name fails at the registry the same way, so the error tail again shows the cleaning. In
    // the last entry, the leading mark, the dot, the slash and the marks that follow the slash and
    // the underscore are all dropped.
    for (const auto& [name, cleaned] : marked) {
        const auto error = errorThrownBy<ModelRegistry::Error>(
            [&] { Downloader::ensureVoicePack(name, english(), KokoroAneVariant::english); });
        const std::string tail = "/ANE/" + cleaned + ".bin";
        EXPECT_EQ(error.text().substr(error.text().size() - tail.size()), tail) << name;
    }

    // Names that clean to nothing fail with downloadFailed before any request, including a name
    // made only of marks. The message quotes the name as given, not as cleaned.
    for (const std::string name : {"", "../..", "!?", " / ", "\xCC\x81\xCC\x81"}) {
        const auto invalid = errorThrownBy<KokoroAneError>(
            [&] { Downloader::ensureVoicePack(name, english(), KokoroAneVariant::english); });
        EXPECT_EQ(invalid.kind(), KokoroAneError::Case::downloadFailed);
        EXPECT_EQ(invalid.what(), "KokoroAne download failed: Invalid voice name: " + name);
    }
    // Across every call above, only af_bella.bin was ever written, so neither the cleaning nor the
    // failures left stray files.
    EXPECT_EQ(testing::regularFilesUnder(root()), (std::set<std::string>{"kokoro-82m-coreml/ANE/af_bella.bin"}));
}

TEST_F(KokoroAneResourceDownloaderTest, AVoicePackThatIsNotOneIsNeverStored) {
    fs::create_directories(english());
    // NaN and infinity are planted at chosen positions so the test can check the row and column
    // the message reports.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    const std::string invalid = "KokoroAne voice pack is invalid: ";
    // The message names the destination path even though the file is never written there.
    const std::string notFinite = invalid + (english() / "af_bella.bin").string() +
                                  " holds a value that is not a finite number (";
    // The sizes in the expected messages work out as follows. The HTML body is 17 bytes, not a
    // multiple of 4. The cut body keeps 4096 bytes, which is 1024 floats. The long one adds 4
    // bytes, giving 130561 floats against the expected 130560.
    const struct {
        std::string label;
        ScriptedResponse response;
        std::string description;
    } bodies[] = {
        {"not found", ScriptedResponse::notFound(),
         "Unexpected response (status 404) while downloading af_bella voice pack"},
        {"error page", ScriptedResponse::html(200, "<html>busy</html>"),
         invalid + "file size 17 is not a multiple of sizeof(Float)=4"},
        {"cut short", ScriptedResponse::text(200, contents_.voices.at("af_bella").substr(0, 4096)),
         invalid + "expected 130560 fp32 elements, got 1024"},
        {"too long", ScriptedResponse::text(200, contents_.voices.at("af_bella") + "abcd"),
         invalid + "expected 130560 fp32 elements, got 130561"},
        {"holds NaN", ScriptedResponse::text(200, testing::tts::voicePackBytesWith(2, 140, nan)),
         notFinite + "nan at row 2, column 140)"},
        {"holds infinity", ScriptedResponse::text(200, testing::tts::voicePackBytesWith(509, 255, infinity)),
         notFinite + "inf at row 509, column 255)"},
    };
    // Each response is routed over the same file before the call, and after any failure nothing
    // may exist under the root.
    for (const auto& [label, response, description] : bodies) {
        service_.server().route(route("ANE/af_bella.bin"), response);
        try {
            Downloader::ensureVoicePack("af_bella", english(), KokoroAneVariant::english);
            ADD_FAILURE() << label;
        } catch (const AssetDownloader::Error& error) {
            EXPECT_EQ(label, "not found");
            EXPECT_EQ(error.statusCode(), 404);
            EXPECT_EQ(error.what(), description);
        } catch (const KokoroAneError& error) {
            EXPECT_EQ(error.kind(), KokoroAneError::Case::invalidVoicePack) << label;
            EXPECT_EQ(error.what(), description) << label;
        }
        EXPECT_TRUE(testing::regularFilesUnder(root()).empty()) << label;
    }
    // The real pack is taken once the service sends it.
    service_.server().route(route("ANE/af_bella.bin"), ScriptedResponse::text(200, contents_.voices.at("af_bella")));
    // The same route now serves the genuine pack, showing that the earlier failures left nothing
    // behind that blocks it.
    EXPECT_EQ(Downloader::ensureVoicePack("af_bella", english(), KokoroAneVariant::english), english() / "af_bella.bin");
}

TEST_F(KokoroAneResourceDownloaderTest, MandarinAssetsAreFetchedOneByOne) {
    fs::create_directories(mandarin());
    testing::LogCapture capture;
    // ensureMandarinG2P returns the g2p folder under the bundle, where both dictionaries are
    // written byte for byte.
    EXPECT_EQ(Downloader::ensureMandarinG2P(mandarin()), mandarin() / "g2p");
    EXPECT_EQ(readFileText(mandarin() / "g2p" / "pinyin_single.bin"), singles);
    EXPECT_EQ(readFileText(mandarin() / "g2p" / "pinyin_phrases.bin"), phrases);
    // The phrases file is requested before the singles file.
    EXPECT_EQ(repository_->fetchedFiles(), (std::vector<std::string>{route("ANE-zh/assets/pinyin_phrases.bin"),
                                                                     route("ANE-zh/assets/pinyin_single.bin")}));
    EXPECT_EQ(capture.entriesContaining("Downloading Mandarin G2P asset 'pinyin_single.bin' from "
                                        "Tessarlab/kokoro-82m-coreml/ANE-zh/assets/...").size(), 1u);
    // These dictionaries are under 1 KB, so the logged size reads 0 KB.
    EXPECT_EQ(capture.entriesContaining("Cached Mandarin G2P asset pinyin_single.bin (0 KB)").size(), 1u);

    // The jieba HMM tables land in the same g2p folder. The emit table's body comes from the fake
    // repository contents.
    EXPECT_EQ(Downloader::ensureMandarinJiebaHmm(mandarin()), mandarin() / "g2p");
    EXPECT_EQ(readFileText(mandarin() / "g2p" / "jieba_hmm_emit.bin"), "emit");
    // With everything cached, neither call may make a request.
    service_.server().clearRequests();
    EXPECT_EQ(Downloader::ensureMandarinG2P(mandarin()), mandarin() / "g2p");
    EXPECT_EQ(Downloader::ensureMandarinJiebaHmm(mandarin()), mandarin() / "g2p");
    EXPECT_EQ(requests(), 0u);
}

TEST_F(KokoroAneResourceDownloaderTest, ADictionaryBodyThatDoesNotParseIsNeverKept) {
    fs::create_directories(mandarin());
    const std::string doesNotParse = "KokoroAne download failed: Mandarin G2P asset ";
    // The singles body ends after its first record: the files carry no count, so what shows the
    // cut is a transfer short of its announced length.
    ScriptedResponse cutAtARecord = ScriptedResponse::text(200, singles);
    // dropAfterBytes is the byte length of a one-record singles table, so the prefix that arrives
    // would parse on its own.
    cutAtARecord.dropAfterBytes = testing::tts::pinyinSinglesBytes({{0x4F60, {"n\xC7\x90"}}}).size();
    // A body one byte short, or cut at 7 bytes, ends inside a record and reads as truncated, and
    // so does an HTML page. An empty body is rejected for holding no records.
    const struct {
        std::string remote;
        ScriptedResponse response;
        std::string description;
    } cases[] = {
        {"pinyin_phrases.bin", ScriptedResponse::text(200, phrases.substr(0, phrases.size() - 1)),
         doesNotParse + "pinyin_phrases.bin does not parse: Mandarin G2P dict phrases pinyin payload is truncated"},
        {"pinyin_single.bin", ScriptedResponse::text(200, singles.substr(0, 7)),
         doesNotParse + "pinyin_single.bin does not parse: Mandarin G2P dict singles pinyin payload is truncated"},
        {"pinyin_single.bin", ScriptedResponse::text(200, "<html>busy</html>"),
         doesNotParse + "pinyin_single.bin does not parse: Mandarin G2P dict singles pinyin payload is truncated"},
        {"pinyin_phrases.bin", ScriptedResponse::text(200, ""),
         doesNotParse + "pinyin_phrases.bin does not parse: Mandarin G2P dict phrases holds no records"},
        {"pinyin_single.bin", ScriptedResponse::text(200, ""),
         doesNotParse + "pinyin_single.bin does not parse: Mandarin G2P dict singles holds no records"},
        {"pinyin_single.bin", cutAtARecord, "The network connection was lost."},
    };
    for (const auto& c : cases) {
        service_.server().route(route("ANE-zh/assets/" + c.remote), c.response);
        // Each bad body must fail the whole call with the given message.
        EXPECT_THAT([&] { Downloader::ensureMandarinG2P(mandarin()); }, testing::failsWith(c.description));
        // The failing file must not be left behind.
        EXPECT_FALSE(fs::exists(mandarin() / "g2p" / c.remote)) << c.description;
        // Restoring the good body before the next case keeps exactly one bad route active at a
        // time.
        service_.server().route(route("ANE-zh/assets/" + c.remote),
                                ScriptedResponse::text(200, c.remote == "pinyin_single.bin" ? singles : phrases));
        fs::remove_all(mandarin() / "g2p");  // the other file, kept, is not asked for again
    }
    // Whole bodies are kept once the service sends them.
    EXPECT_EQ(Downloader::ensureMandarinG2P(mandarin()), mandarin() / "g2p");
    EXPECT_EQ(readFileText(mandarin() / "g2p" / "pinyin_single.bin"), singles);
    EXPECT_EQ(readFileText(mandarin() / "g2p" / "pinyin_phrases.bin"), phrases);
}

TEST_F(KokoroAneResourceDownloaderTest, MissingOptionalMandarinAssetsAreLoggedNotThrown) {
    fs::create_directories(mandarin());
    // Only jieba_hmm_trans.bin is made to fail; the other tables stay available.
    service_.server().route(route("ANE-zh/assets/jieba_hmm_trans.bin"), ScriptedResponse::notFound());
    testing::LogCapture capture;
    // An unavailable table yields an empty optional and one log line, not an exception, and the
    // rest of the table sequence is abandoned.
    EXPECT_FALSE(Downloader::ensureMandarinJiebaHmm(mandarin()).has_value());
    EXPECT_EQ(capture.entriesContaining("Jieba HMM asset 'jieba_hmm_trans.bin' unavailable (Unexpected response "
                                        "(status 404) while downloading jieba HMM asset jieba_hmm_trans.bin); HMM "
                                        "segmentation disabled.").size(), 1u);
    // The table fetched before stays; the one after is not tried.
    EXPECT_EQ(testing::regularFilesUnder(mandarin()), (std::set<std::string>{"g2p/jieba_hmm_start.bin"}));

    // Both text files present and no compiled model: nothing is fetched.
    testing::writeFileContents(mandarin() / "g2pw" / "vocab.txt", "v");
    testing::writeFileContents(mandarin() / "g2pw" / "POLYPHONIC_CHARS.txt", "p");
    service_.server().clearRequests();
    // With both text files present, the compiled bundle is not downloaded, and its absence alone
    // empties the result without any request.
    EXPECT_FALSE(Downloader::ensureMandarinG2pw(mandarin()).has_value());
    EXPECT_EQ(requests(), 0u);
    EXPECT_EQ(capture.entriesContaining("g2pW CoreML bundle missing at " + (mandarin() / "g2pw" / "g2pw.mlmodelc").string() +
                                        " \xE2\x80\x94 Mandarin G2P will run dict-only").size(), 1u);
    fs::create_directories(mandarin() / "g2pw" / "g2pw.mlmodelc");
    // An existing bundle folder, even an empty one, is enough for the g2pw folder to be returned.
    EXPECT_EQ(Downloader::ensureMandarinG2pw(mandarin()), mandarin() / "g2pw");

    fs::remove(mandarin() / "g2pw" / "vocab.txt");
    service_.server().route(route("ANE-zh/g2pw/vocab.txt"), ScriptedResponse::notFound());
    // A missing text file is fetched, and a 404 on it ends in an empty result with its own log
    // line.
    EXPECT_FALSE(Downloader::ensureMandarinG2pw(mandarin()).has_value());
    EXPECT_EQ(capture.entriesContaining("g2pW asset 'vocab.txt' unavailable (Unexpected response (status 404) while "
                                        "downloading Mandarin g2pW asset vocab.txt) \xE2\x80\x94 Mandarin G2P will "
                                        "run dict-only").size(), 1u);

    // A folder that cannot be made: a plain file stands where it would go.
    const fs::path blocked = service_.home().root() / "blocked";
    // Plain files at g2p and g2pw make creating directories beneath them fail.
    testing::writeFileContents(blocked / "g2p", "file");
    testing::writeFileContents(blocked / "g2pw", "file");
    // ensureMandarinG2P lets that failure throw, while the two optional assets log it and return
    // empty.
    EXPECT_THROW(Downloader::ensureMandarinG2P(blocked / "g2p" / "x"), std::exception);
    EXPECT_FALSE(Downloader::ensureMandarinJiebaHmm(blocked / "g2p" / "x").has_value());
    EXPECT_EQ(capture.entriesContaining("Could not create jieba HMM cache dir: ").size(), 1u);
    EXPECT_FALSE(Downloader::ensureMandarinG2pw(blocked / "g2pw" / "x").has_value());
    EXPECT_EQ(capture.entriesContaining("g2pW assets unavailable (could not create cache dir: ").size(), 1u);
}

}  // namespace
}  // namespace tessaro
