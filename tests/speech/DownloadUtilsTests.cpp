/*
 * Tests DownloadUtils against a FakeRepositoryService, which serves a scripted repository listing
 * and file bodies from a local server. Each test publishes a fake repository and can override
 * single routes with a ScriptedResponse. It then calls downloadRepo, downloadSubdirectory,
 * fetchWithAuth or fetchHuggingFaceFile and checks what lands on disk, which requests the server
 * recorded, the progress values, the thrown HuggingFaceDownloadError and the captured log lines.
 * The fixture's service_ owns the models directory, home root and server that every step of a test
 * shares, and FakeRepository references stay valid for the fixture's lifetime.
 */
#include "speech/DownloadUtils.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/Json.h"
#include "platform/foundation/PlatformError.h"
#include "platform/system/SystemLog.h"
#include "tests/support/ExpectErrorCase.h"
#include "tests/support/LogCapture.h"
#include "tests/support/repo/FakeRepositoryService.h"
#include "tests/support/repo/FolderContents.h"

namespace tessaro {

namespace {

namespace fs = std::filesystem;
using DownloadError = DownloadUtils::HuggingFaceDownloadError;
using Phase = DownloadUtils::DownloadPhase;
using Progress = DownloadUtils::DownloadProgress;
using testing::FakeRepository;
using testing::FakeRepositoryService;
using testing::LogCapture;
using testing::readFileText;
using testing::ScopedEnvironment;
using testing::ScriptedResponse;

// Runs the action and returns the download error it throws.
DownloadError downloadErrorOf(const std::function<void()>& action) {
    // Only a DownloadError is caught here; any other exception type passes through to the test
    // body.
    try {
        action();
    } catch (const DownloadError& error) {
        return error;
    }
    // ADD_FAILURE records a non-fatal failure, so the caller's checks on the returned error still
    // run.
    ADD_FAILURE() << "no download error";
    return DownloadError::invalidResponse();
}

// The four bundle names the root v2 repository must provide; the expected file sets below are
// built from this set.
const std::set<std::string> parakeetV2Bundles{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                                              "JointDecision.mlmodelc"};

class DownloadUtilsTest : public ::testing::Test {
protected:
    // A root repository with the four v2 bundles and a few side files.
    FakeRepository& publishParakeetV2() {
        FakeRepository& repo = service_.repository(Repo(Repo::parakeetV2).remotePath());
        for (const auto& bundle : parakeetV2Bundles) repo.addBundle(bundle);
        // Only config.json and vocab.txt are expected locally; the readme, the root-level
        // weights.bin, the extra folder and the CtcHead bundle are published so the test can prove
        // they are not selected.
        repo.addFile("config.json", "{}")
            .addFile("vocab.txt", "a b")
            .addFile("README.md", "readme")
            .addFile("weights.bin", "not selected at the root")
            .addFile("extra/thing.json", "{}")
            .addFile("CtcHead.mlmodelc/coremldata.bin", "not required");
        // publish() installs the listing and file routes; tests call it again later to restore
        // those routes after overriding one.
        repo.publish();
        return repo;
    }

    // Local folder that downloadRepo fills for a repository under the service's models directory.
    fs::path repoFolder(Repo repo) const { return service_.modelsDirectory() / repo.folderName(); }

    FakeRepositoryService service_;
};

// Checks file selection for a root repository: only the required bundles and chosen side files are
// fetched, and only the folders needed are listed.
TEST_F(DownloadUtilsTest, RootRepositoryFetchesRequiredBundlesAndSideFilesOnly) {
    FakeRepository& repo = publishParakeetV2();
    DownloadUtils::downloadRepo(Repo::parakeetV2, service_.modelsDirectory());

    // Two side files plus four bundles of three files each gives fourteen expected files.
    std::set<std::string> expected{"config.json", "vocab.txt"};
    for (const auto& bundle : parakeetV2Bundles) {
        expected.insert(bundle + "/coremldata.bin");
        expected.insert(bundle + "/model.json");
        expected.insert(bundle + "/weights/weight.bin");
    }
    EXPECT_EQ(testing::regularFilesUnder(repoFolder(Repo::parakeetV2)), expected);
    EXPECT_EQ(readFileText(repoFolder(Repo::parakeetV2) / "Encoder.mlmodelc/coremldata.bin"), "coreml:Encoder.mlmodelc");
    // Folders outside the bundles are not even listed.
    EXPECT_EQ(service_.server().requestCount(repo.listingRoute("extra")), 0u);
    // The bundle's weights folder is listed exactly once, showing that descent happens only inside
    // required bundles.
    EXPECT_EQ(service_.server().requestCount(repo.listingRoute("Encoder.mlmodelc/weights")), 1u);

    // A second call finds everything and fetches nothing.
    const size_t fetched = repo.fetchedFiles().size();
    DownloadUtils::downloadRepo(Repo::parakeetV2, service_.modelsDirectory());
    EXPECT_EQ(repo.fetchedFiles().size(), fetched);
}

// Files already on disk count as present: they are neither requested again nor overwritten.
TEST_F(DownloadUtilsTest, OnlyMissingFilesAreFetched) {
    FakeRepository& repo = publishParakeetV2();
    const fs::path folder = repoFolder(Repo::parakeetV2);
    fs::create_directories(folder / "Decoder.mlmodelc/weights");
    std::ofstream(folder / "Decoder.mlmodelc/weights/weight.bin") << "local";
    std::ofstream(folder / "config.json") << "local";

    DownloadUtils::downloadRepo(Repo::parakeetV2, service_.modelsDirectory());
    const auto fetched = repo.fetchedFiles();
    EXPECT_EQ(fetched.size(), 12u);  // fourteen selected files, two present
    EXPECT_EQ(std::count(fetched.begin(), fetched.end(), repo.fileRoute("config.json")), 0);
    EXPECT_EQ(std::count(fetched.begin(), fetched.end(), repo.fileRoute("Decoder.mlmodelc/weights/weight.bin")), 0);
    EXPECT_EQ(readFileText(folder / "config.json"), "local");
}

// For a repository whose files live under a sub folder, downloadRepo lists only that sub folder
// and strips its prefix from the local paths.
TEST_F(DownloadUtilsTest, SubPathRepositoryStoresFilesWithoutTheSubPath) {
    const Repo cohere = Repo::cohereTranscribeCoreml;
    FakeRepository& repo = service_.repository(cohere.remotePath());
    // Bundles, vocab.json, x.bin and tokenizer.model are expected; legacy/model.mil, notes.md and
    // other/ are not. Unlike the root repository, a .bin side file is selected here.
    repo.addBundle("q8/cohere_encoder.mlmodelc")
        .addBundle("q8/cohere_decoder_cache_external_v2.mlmodelc")
        .addFile("q8/legacy/model.mil", "not selected")
        .addFile("q8/vocab.json", "{}")
        .addFile("q8/x.bin", "x")
        .addFile("q8/tokenizer.model", "t")
        .addFile("q8/notes.md", "not selected")
        .addFile("other/y.json", "outside the sub path");
    repo.publish();

    DownloadUtils::downloadRepo(cohere, service_.modelsDirectory());
    EXPECT_EQ(testing::regularFilesUnder(repoFolder(cohere)),
              (std::set<std::string>{"cohere_encoder.mlmodelc/coremldata.bin", "cohere_encoder.mlmodelc/model.json",
                                     "cohere_encoder.mlmodelc/weights/weight.bin",
                                     "cohere_decoder_cache_external_v2.mlmodelc/coremldata.bin",
                                     "cohere_decoder_cache_external_v2.mlmodelc/model.json",
                                     "cohere_decoder_cache_external_v2.mlmodelc/weights/weight.bin", "vocab.json",
                                     "x.bin", "tokenizer.model"}));
    // The repository root is never listed, because the walk starts at the sub folder.
    EXPECT_EQ(service_.server().requestCount(repo.listingRoute("")), 0u);

    // The same folder fetched as a subdirectory keeps its full path.
    const fs::path destination = service_.home().root() / "sub";
    // downloadSubdirectory applies no selection and keeps the folder prefix, so notes.md arrives
    // too, under q8/.
    DownloadUtils::downloadSubdirectory(cohere, "q8", destination);
    EXPECT_TRUE(fs::exists(destination / "q8/cohere_encoder.mlmodelc/weights/weight.bin"));
    EXPECT_TRUE(fs::exists(destination / "q8/notes.md"));
    EXPECT_FALSE(fs::exists(destination / "other"));
}

// In a whole-repository download, the download phase fills the fraction from 0 to 0.5 and is
// weighted by listed byte sizes.
TEST_F(DownloadUtilsTest, ProgressIsByteWeightedUpToHalf) {
    FakeRepository& repo = service_.repository(Repo(Repo::vad).remotePath());
    // The large file's body arrives in three 1000-byte chunks with pauses, giving the progress
    // callback several chances to fire while it streams.
    ScriptedResponse slow = ScriptedResponse::text(200, std::string(3000, 'b'));
    slow.chunkBytes = 1000;
    slow.chunkPause = std::chrono::milliseconds(2);
    repo.addFile("silero-vad-unified-256ms-v6.0.0.mlmodelc/coremldata.bin", std::string(3000, 'b'))
        .addFile("silero-vad-unified-256ms-v6.0.0.mlmodelc/empty.txt", "", 0)
        .addFile("config.json", "0123456789");
    repo.publish();
    service_.server().route(repo.fileRoute("silero-vad-unified-256ms-v6.0.0.mlmodelc/coremldata.bin"), slow);

    std::vector<Progress> progress;
    DownloadUtils::downloadRepo(Repo::vad, service_.modelsDirectory(), std::nullopt,
                                [&](const Progress& p) { progress.push_back(p); });
    ASSERT_GE(progress.size(), 3u);
    // The first value always comes from the listing phase, at fraction 0.
    EXPECT_EQ(progress.front(), (Progress{0.0, Phase::listing()}));
    // config.json (10 bytes) is listed first at the root, then the bundle's files; 3010 bytes in all.
    const double total = 3010;
    // After config.json finishes: 10 × 0.5 / 3010 ≈ 0.00166, with one of three files done.
    EXPECT_TRUE(std::find(progress.begin(), progress.end(), Progress{10 * 0.5 / total, Phase::downloading(1, 3)}) !=
                progress.end());
    // The last file is empty: it is created without a request or a progress value.
    EXPECT_EQ(progress.back(), (Progress{0.5, Phase::downloading(2, 3)}));
    // This counts values reported after config.json but before the large file completes; only byte
    // progress inside that file can produce them.
    int byteCallbacks = 0;
    for (size_t i = 1; i < progress.size(); ++i) {
        EXPECT_GE(progress[i].fractionCompleted, progress[i - 1].fractionCompleted);
        EXPECT_LE(progress[i].fractionCompleted, 0.5);
        EXPECT_EQ(progress[i].phase.kind, Phase::Case::downloading);
        if (progress[i].phase.completedFiles == 1 && progress[i].fractionCompleted > 10 * 0.5 / total) ++byteCallbacks;
    }
    EXPECT_GE(byteCallbacks, 1);  // bytes of the large file while it arrives
    EXPECT_EQ(fs::file_size(repoFolder(Repo::vad) / "silero-vad-unified-256ms-v6.0.0.mlmodelc/empty.txt"), 0u);
    // Only config.json and the large file were requested; the empty file was created locally.
    EXPECT_EQ(repo.fetchedFiles().size(), 2u);  // the empty file needs no request
}

// When the listing gives no sizes, each file counts as an equal share of the 0 to 0.5 span.
TEST_F(DownloadUtilsTest, WithoutSizesProgressCountsFiles) {
    FakeRepository& repo = service_.repository(Repo(Repo::vad).remotePath());
    repo.addFile("silero-vad-unified-256ms-v6.0.0.mlmodelc/coremldata.bin", "abc", std::nullopt)
        .addFile("a.json", "{}", std::nullopt);
    repo.publish();
    std::vector<Progress> progress;
    DownloadUtils::downloadRepo(Repo::vad, service_.modelsDirectory(), std::nullopt,
                                [&](const Progress& p) { progress.push_back(p); });
    // With two files, each completed file adds 0.5 / 2 = 0.25, so the values are 0.25 and then
    // 0.5.
    EXPECT_EQ(progress, (std::vector<Progress>{{0.0, Phase::listing()},
                                               {0.25, Phase::downloading(1, 2)},
                                               {0.5, Phase::downloading(2, 2)}}));
    EXPECT_EQ(readFileText(repoFolder(Repo::vad) / "silero-vad-unified-256ms-v6.0.0.mlmodelc/coremldata.bin"), "abc");
}

// Table of listing and file failures, each mapped to an error kind, a message, a logged error line
// and the file that must not exist afterwards.
TEST_F(DownloadUtilsTest, ListingAndTransferFailures) {
    const Repo vad = Repo::vad;
    FakeRepository& repo = service_.repository(vad.remotePath());
    repo.addBundle("silero-vad-unified-256ms-v6.0.0.mlmodelc");
    const std::string marker = "silero-vad-unified-256ms-v6.0.0.mlmodelc/coremldata.bin";
    const std::string weights = "silero-vad-unified-256ms-v6.0.0.mlmodelc/weights/weight.bin";
    auto& server = service_.server();
    const std::string listing = server.baseUrl() + repo.listingRoute("");
    // Expected platform description of the failed transfer, used in both the error text and the
    // log line.
    const std::string couldNot = "The operation couldn\xE2\x80\x99t be completed.";
    // Sends 10 of 64 bytes and then drops the connection without a Content-Length, so only the
    // size in the listing reveals the short body.
    ScriptedResponse cutShort = ScriptedResponse::text(200, std::string(64, 'w'));
    cutShort.dropAfterBytes = 10;
    cutShort.sendsContentLength = false;

    struct Case {
        const char* name;
        std::string route;
        ScriptedResponse response;
        DownloadError::Case kind;
        std::string description;
        std::string warning;  // the log line that says what to act on; empty when none
        std::string missingFile;
    };
    // In the HTML case the body starts with whitespace, yet the snippet begins at "<html>"; it is
    // "<html><body>" (12 characters) plus 88 x's, so 100 characters in all. The 404 JSON object
    // case is reported as invalidResponse rather than by its status, and the entry index in "entry
    // 1" counts from zero.
    const Case cases[] = {
        {"listing rate limited", repo.listingRoute(""), ScriptedResponse::json("[]", 429), DownloadError::Case::rateLimited,
         "Hugging Face rate limit encountered: Rate limited while listing files",
         "Rate limited while listing " + listing + " (HTTP 429)", marker},
        {"HTML listing", repo.listingRoute(""),
         ScriptedResponse::html(200, " \n\t<html><body>" + std::string(200, 'x') + "</body></html>"),
         DownloadError::Case::htmlErrorResponse,
         "HuggingFace returned HTML instead of JSON for / (rate limit or server issue): <html><body>" +
             std::string(88, 'x'),
         "", marker},
        {"listing not a list", repo.listingRoute(""), ScriptedResponse::json(R"({"error":"Repository not found"})", 404),
         DownloadError::Case::invalidResponse, "Received an invalid response from Hugging Face.",
         "Invalid listing from " + listing + " (HTTP 404): not a list of entries", marker},
        {"entry not an object", repo.listingRoute(""), ScriptedResponse::json(R"([{"path":"a.json","type":"file"},7])"),
         DownloadError::Case::invalidResponse, "Received an invalid response from Hugging Face.",
         "Invalid listing from " + listing + " (HTTP 200): entry 1 is not an object", marker},
        {"entry outside", repo.listingRoute(""), ScriptedResponse::json(R"([{"path":"../x.json","type":"file"}])"),
         DownloadError::Case::invalidResponse, "Received an invalid response from Hugging Face.",
         "Invalid listing from " + listing + " (HTTP 200): entry \"../x.json\" is not a plain relative path", marker},
        {"file rate limited", repo.fileRoute(marker), ScriptedResponse::text(503, "busy"),
         DownloadError::Case::rateLimited, "Hugging Face rate limit encountered: Rate limited while downloading " + marker,
         "Download of " + server.baseUrl() + repo.fileRoute(marker) + " (HTTP 503) failed: rate limited", marker},
        {"file not found", repo.fileRoute(marker), ScriptedResponse::text(404, "gone"),
         DownloadError::Case::downloadFailed, "Failed to download " + marker + ": " + couldNot + " (HTTP error 404.)",
         "Download of " + server.baseUrl() + repo.fileRoute(marker) + " (HTTP 404) failed: " + couldNot +
             " (HTTP error 404.)",
         marker},
        // The body ends early without a length, so only the listed size tells.
        {"file cut short", repo.fileRoute(weights), cutShort, DownloadError::Case::downloadFailed,
         "Failed to download " + weights + ": Received 10 bytes, but the listing gives 64.",
         "Download of " + server.baseUrl() + repo.fileRoute(weights) +
             " (HTTP 200) failed: Received 10 bytes, but the listing gives 64.",
         weights},
    };
    // Each case starts from an empty local folder and freshly published routes, then overrides one
    // route with the failing response.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(repoFolder(vad));
        repo.publish();
        server.route(c.route, c.response);
        LogCapture capture;
        const DownloadError error = downloadErrorOf([&] { DownloadUtils::downloadRepo(vad, service_.modelsDirectory()); });
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_EQ(error.what(), c.description);
        // For rate limits the error carries the HTTP status scripted for that case: 429 for the
        // listing and 503 for the file.
        if (c.kind == DownloadError::Case::rateLimited) {
            EXPECT_EQ(error.statusCode(), c.response.status);
        }
        if (c.kind == DownloadError::Case::downloadFailed) {
            EXPECT_EQ(error.path(), c.missingFile);
        }
        if (c.kind == DownloadError::Case::htmlErrorResponse) {
            EXPECT_EQ(error.path(), "/");
            EXPECT_EQ(error.snippet(), "<html><body>" + std::string(88, 'x'));
        }
        // Only error-level log entries are compared, and exactly one is expected; cases with an
        // empty warning skip this check.
        if (!c.warning.empty()) {
            std::vector<std::string> warnings;
            for (const auto& entry : capture.entries()) {
                if (entry.type == platform::system::LogType::error) warnings.push_back(entry.message);
            }
            EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
        }
        // Nothing of a failed file is moved into place or left behind as a temporary file.
        EXPECT_FALSE(fs::exists(repoFolder(vad) / c.missingFile));
        // Temporary download files use the ".tessaro-download-" prefix; none may survive a failed
        // run.
        for (const auto& file : testing::regularFilesUnder(repoFolder(vad))) {
            EXPECT_EQ(file.find(".tessaro-download-"), std::string::npos) << file;
        }
    }

    repo.publish();
    server.route(repo.listingRoute(""), ScriptedResponse::json("not json", 200));
    // A listing body that is not JSON raises the JSON parser's JsonError rather than a
    // DownloadError.
    EXPECT_THROW(DownloadUtils::downloadRepo(vad, service_.modelsDirectory()), platform::foundation::JsonError);
    // A 500 whose body is a listing is used as one; entries of other kinds or without a path are skipped.
    server.route(repo.listingRoute(""),
                 ScriptedResponse::json(R"([{"path":"silero-vad-unified-256ms-v6.0.0.mlmodelc","type":"directory"},)"
                                        R"({"path":"ignored","type":"symlink"},{"type":"file"}])",
                                        500));
    // The bundle folder is still descended into because its entry is of type directory, so the
    // marker file arrives with its published content.
    DownloadUtils::downloadRepo(vad, service_.modelsDirectory());
    EXPECT_EQ(readFileText(repoFolder(vad) / marker), "coreml:" + std::string("silero-vad-unified-256ms-v6.0.0.mlmodelc"));
}

// A temporary download file left in a folder from an earlier run is deleted when that folder is
// downloaded into again, and the deletion is logged.
TEST_F(DownloadUtilsTest, LeftoversOfAnEndedDownloadAreRemovedWhenTheirFolderIsDownloadedInto) {
    FakeRepository& repo = service_.repository(Repo(Repo::vad).remotePath());
    repo.addBundle("silero-vad-unified-256ms-v6.0.0.mlmodelc");
    repo.publish();
    const fs::path bundle = repoFolder(Repo::vad) / "silero-vad-unified-256ms-v6.0.0.mlmodelc";
    fs::create_directories(bundle);
    std::ofstream(bundle / ".tessaro-download-x1Y2z3") << "the start of a file";
    LogCapture capture;
    DownloadUtils::downloadRepo(Repo::vad, service_.modelsDirectory());
    // Exactly the three bundle files remain, so the leftover temporary file is gone.
    EXPECT_EQ(testing::regularFilesUnder(bundle),
              (std::set<std::string>{"coremldata.bin", "model.json", "weights/weight.bin"}));
    EXPECT_EQ(capture.entriesContaining("Removed an abandoned partial download: " +
                                        (bundle / ".tessaro-download-x1Y2z3").string())
                  .size(),
              1u);
}

// A listing body may be at most 16 MiB, which is 16 << 20 = 16777216 bytes.
TEST_F(DownloadUtilsTest, ListingBodiesAreLimitedTo16MiB) {
    FakeRepository& repo = service_.repository(Repo(Repo::vad).remotePath());
    const size_t limitBytes = size_t{16} << 20;
    const fs::path destination = service_.home().root() / "sub";
    // A body of exactly the limit is read (and found malformed at its first byte, which keeps the
    // test quick); one byte more is refused while it arrives.
    service_.server().route(repo.listingRoute("big"), ScriptedResponse::json("\xFF" + std::string(limitBytes - 1, 'x')));
    EXPECT_THROW(DownloadUtils::downloadSubdirectory(Repo::vad, "big", destination), platform::foundation::JsonError);
    service_.server().route(repo.listingRoute("big"), ScriptedResponse::json(std::string(limitBytes + 1, 'x')));
    // The oversized body fails with the size-limit message instead of a JSON error.
    EXPECT_THAT([&] { DownloadUtils::downloadSubdirectory(Repo::vad, "big", destination); },
                testing::failsWith("resource exceeds maximum size"));
}

// A required bundle absent from the listing raises modelNotFound, naming that bundle, only after
// the bundles that are present have been downloaded.
TEST_F(DownloadUtilsTest, RequiredBundleMissingFromTheListingFailsAfterTheOthers) {
    FakeRepository& repo = service_.repository(Repo(Repo::diarizer).remotePath());
    repo.addBundle("pyannote_segmentation.mlmodelc").addFile("config.json", "{}");
    repo.publish();
    const DownloadError error =
        downloadErrorOf([&] { DownloadUtils::downloadRepo(Repo::diarizer, service_.modelsDirectory()); });
    EXPECT_EQ(error.kind(), DownloadError::Case::modelNotFound);
    EXPECT_STREQ(error.what(), "Model file not found: wespeaker_v2.mlmodelc");
    // The published bundle's files were written before the missing one was reported.
    EXPECT_TRUE(fs::exists(repoFolder(Repo::diarizer) / "pyannote_segmentation.mlmodelc/coremldata.bin"));
}

// The bearer token comes from HF_TOKEN, then HUGGING_FACE_HUB_TOKEN, then
// HUGGINGFACEHUB_API_TOKEN, taking the first variable that is set, and applies to every request.
TEST_F(DownloadUtilsTest, BearerTokenFromTheFirstVariableThatIsSet) {
    struct Case {
        std::optional<std::string> hf, hub, api;
        std::optional<std::string> header;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"one", "two", "three", "Bearer one"},
        {std::nullopt, "two", "three", "Bearer two"},
        {std::nullopt, std::nullopt, "three", "Bearer three"},
        {"", "two", std::nullopt, "Bearer"},  // an empty token still hides the others
    };
    FakeRepository& repo = service_.repository(Repo(Repo::vad).remotePath());
    repo.addFile("silero-vad-unified-256ms-v6.0.0.mlmodelc/coremldata.bin", "m").addFile("config.json", "{}");
    repo.publish();
    for (const auto& c : cases) {
        ScopedEnvironment hf("HF_TOKEN", c.hf);
        ScopedEnvironment hub("HUGGING_FACE_HUB_TOKEN", c.hub);
        ScopedEnvironment api("HUGGINGFACEHUB_API_TOKEN", c.api);
        // Requests and local files are reset so each case downloads and records its own five
        // requests.
        service_.server().clearRequests();
        fs::remove_all(service_.modelsDirectory());
        DownloadUtils::downloadRepo(Repo::vad, service_.modelsDirectory());
        // fetchWithAuth hands back a non-success status instead of throwing.
        const auto response = DownloadUtils::fetchWithAuth(service_.server().baseUrl() + "/no-such-file");
        EXPECT_EQ(response.statusCode, 404);  // returned as it is
        const auto requests = service_.server().requests();
        ASSERT_EQ(requests.size(), 5u);  // two listings, two files, one plain fetch
        for (const auto& request : requests) EXPECT_EQ(request.header("authorization"), c.header) << request.path;
    }
}

// Listing entries whose path is absolute, climbs out with "..", has an empty segment, a "."
// segment, is empty or contains a NUL are refused as invalidResponse.
TEST_F(DownloadUtilsTest, ListedPathsThatLeaveTheirFolderAreRefused) {
    const Repo vad = Repo::vad;
    FakeRepository& repo = service_.repository(vad.remotePath());
    repo.addBundle("silero-vad-unified-256ms-v6.0.0.mlmodelc");
    repo.publish();
    const std::string bundle = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
    const fs::path outside = service_.home().root() / "outside";
    const std::string entries[] = {
        R"({"path":"/)" + outside.string() + R"(/x.json","type":"file","size":1})",
        R"({"path":"../outside/x.json","type":"file","size":1})",
        R"({"path":"a/../../x.json","type":"file","size":1})",
        R"({"path":"a//x.json","type":"file","size":1})",
        R"({"path":"./x.json","type":"file","size":1})",
        R"({"path":"","type":"file","size":1})",
        R"({"path":"x.json\u0000","type":"file","size":1})",
        R"({"path":"..","type":"directory"})",
    };
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry);
        service_.server().route(repo.listingRoute(""), ScriptedResponse::json("[" + entry + "]"));
        EXPECT_EQ(downloadErrorOf([&] { DownloadUtils::downloadRepo(vad, service_.modelsDirectory()); }).kind(),
                  DownloadError::Case::invalidResponse);
    }
    // None of the refused paths caused anything to be written outside the models directory.
    EXPECT_FALSE(fs::exists(outside));

    // A folder's listing may only name what lies inside it, once.
    repo.publish();
    // Inside a folder's listing every entry must start with the folder path followed by "/", and
    // no path may appear twice. The second body fails on prefix with no slash boundary
    // ("...mlmodelcx/"), the third on a repeated directory.
    const std::pair<std::string, std::string> folderListings[] = {
        {bundle, R"([{"path":"config.json","type":"file","size":2}])"},
        {bundle, R"([{"path":")" + bundle + R"(x/y.bin","type":"file","size":2}])"},
        {bundle, R"([{"path":")" + bundle + R"(/w","type":"directory"},{"path":")" + bundle + R"(/w","type":"directory"}])"},
    };
    for (const auto& [folder, body] : folderListings) {
        SCOPED_TRACE(body);
        service_.server().route(repo.listingRoute(folder), ScriptedResponse::json(body));
        // The w folder is given an empty listing, so in the third case only the duplicate entry is
        // at fault.
        service_.server().route(repo.listingRoute(bundle + "/w"), ScriptedResponse::json("[]"));
        EXPECT_EQ(downloadErrorOf([&] { DownloadUtils::downloadRepo(vad, service_.modelsDirectory()); }).kind(),
                  DownloadError::Case::invalidResponse);
    }

    // Endless nesting ends at the depth limit.
    service_.server().route(repo.listingRoute(""), ScriptedResponse::json(R"([{"path":"d","type":"directory"}])"));
    std::string folder = "d";
    for (int depth = 0; depth < 40; ++depth) {
        const std::string child = folder + "/d";
        service_.server().route(repo.listingRoute(folder),
                                ScriptedResponse::json(R"([{"path":")" + child + R"(","type":"directory"}])"));
        folder = child;
    }
    const DownloadError deep = downloadErrorOf([&] { DownloadUtils::downloadSubdirectory(vad, "d", outside); });
    EXPECT_EQ(deep.kind(), DownloadError::Case::invalidResponse);
}

// A regular file or a directory symlink standing where a bundle folder belongs is replaced by a
// real folder, and nothing is written through the link.
TEST_F(DownloadUtilsTest, FilesAndLinksBlockingFoldersAreReplacedInsideTheRepositoryOnly) {
    FakeRepository& repo = publishParakeetV2();
    const fs::path folder = repoFolder(Repo::parakeetV2);
    const fs::path outside = service_.home().root() / "outside";
    fs::create_directories(folder);
    fs::create_directories(outside);
    std::ofstream(folder / "Encoder.mlmodelc") << "a file where a folder belongs";
    fs::create_directory_symlink(outside, folder / "Decoder.mlmodelc");

    LogCapture capture;
    DownloadUtils::downloadRepo(Repo::parakeetV2, service_.modelsDirectory());
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder / "Encoder.mlmodelc")));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder / "Decoder.mlmodelc")));
    // The link's target stays empty, so the bundle's files went into the new real folder, not
    // through the link.
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(readFileText(folder / "Decoder.mlmodelc/coremldata.bin"), "coreml:Decoder.mlmodelc");
    // Only the replaced regular file is checked in the log; the symlink case is checked on disk
    // alone.
    EXPECT_EQ(capture.entriesContaining("Removing file blocking directory creation: " + (folder / "Encoder.mlmodelc").string())
                  .size(),
              1u);
    (void)repo;
}

// A 300-character file name, longer than common file-system name limits, makes local creation fail
// with PlatformException rather than a DownloadError.
TEST_F(DownloadUtilsTest, AFileThatCannotBeCreatedIsReported) {
    FakeRepository& repo = service_.repository(Repo(Repo::vad).remotePath());
    const std::string tooLong(300, 'n');
    // Listed with size 0, so the failure comes from creating the empty file, without any request.
    repo.addFile("silero-vad-unified-256ms-v6.0.0.mlmodelc/" + tooLong, "", 0);
    repo.publish();
    EXPECT_THROW(DownloadUtils::downloadRepo(Repo::vad, service_.modelsDirectory()),
                 platform::foundation::PlatformException);
    // The same path now has content, so this time the failure comes while writing a fetched file.
    repo.addFile("silero-vad-unified-256ms-v6.0.0.mlmodelc/" + tooLong, "abc");
    repo.publish();
    EXPECT_THROW(DownloadUtils::downloadRepo(Repo::vad, service_.modelsDirectory()),
                 platform::foundation::PlatformException);
}

// In a subdirectory download, progress spans the whole 0 to 1 range and counts files. Files
// already present and the empty file each count as completed.
TEST_F(DownloadUtilsTest, SubdirectoryProgressAndRateLimit) {
    const Repo repoCase = Repo::lseendAmi;
    FakeRepository& repo = service_.repository(repoCase.remotePath());
    repo.addFile("optimized/ami/a.json", "{}").addFile("optimized/ami/100ms/b.bin", "bb").addFile("optimized/ami/e", "", 0);
    repo.publish();
    const fs::path destination = service_.home().root() / "lseend";
    fs::create_directories(destination / "optimized/ami");
    std::ofstream(destination / "optimized/ami/a.json") << "local";

    std::vector<Progress> progress;
    LogCapture capture;
    DownloadUtils::downloadSubdirectory(repoCase, "optimized/ami", destination,
                                        [&](const Progress& p) { progress.push_back(p); });
    // A downloading(0, 3) value comes before the first file, and then each of the three files adds
    // 1/3, including the local a.json that is skipped.
    EXPECT_EQ(progress, (std::vector<Progress>{{0.0, Phase::listing()},
                                               {0.0, Phase::downloading(0, 3)},
                                               {1.0 / 3, Phase::downloading(1, 3)},
                                               {2.0 / 3, Phase::downloading(2, 3)},
                                               {1.0, Phase::downloading(3, 3)}}));
    EXPECT_EQ(readFileText(destination / "optimized/ami/a.json"), "local");
    EXPECT_EQ(readFileText(destination / "optimized/ami/100ms/b.bin"), "bb");
    EXPECT_EQ(capture.entriesContaining("Found 3 files in optimized/ami").size(), 1u);
    EXPECT_EQ(capture.entriesContaining("Downloaded 3/3 optimized/ami files").size(), 1u);
    EXPECT_EQ(capture.entriesContaining("Downloaded optimized/ami from ls-eend/ami").size(), 1u);

    // A rate limit names the folder whose listing met it.
    const std::pair<std::string, std::string> limitedListings[] = {
        {"optimized/ami", "Rate limited while listing files in optimized/ami"},
        {"optimized/ami/100ms", "Rate limited while listing files in optimized/ami/100ms"},
    };
    for (const auto& [folder, message] : limitedListings) {
        repo.publish();
        service_.server().route(repo.listingRoute(folder), ScriptedResponse::json("[]", 503));
        const DownloadError error =
            downloadErrorOf([&] { DownloadUtils::downloadSubdirectory(repoCase, "optimized/ami", destination); });
        EXPECT_EQ(error.statusCode(), 503);
        EXPECT_EQ(error.message(), message);
    }

    // An empty folder still ends at fraction 1.0 with zero of zero files, instead of dividing by
    // zero.
    service_.server().route(repo.listingRoute("empty"), ScriptedResponse::json("[]"));
    progress.clear();
    DownloadUtils::downloadSubdirectory(repoCase, "empty", destination, [&](const Progress& p) { progress.push_back(p); });
    EXPECT_EQ(progress.back(), (Progress{1.0, Phase::downloading(0, 0)}));
}

// The route fails with 503, 503 and 429 before succeeding, so success takes four attempts.
TEST_F(DownloadUtilsTest, RetryingFetchBacksOffAndLogs) {
    auto& server = service_.server();
    int calls = 0;
    server.route("/flaky", testing::RouteHandler([&](const testing::RecordedRequest&) {
                     ++calls;
                     return calls < 4 ? ScriptedResponse::text(calls == 3 ? 429 : 503, "busy")
                                      : ScriptedResponse::text(200, "body");
                 }));
    LogCapture capture;
    // Four attempts starting at a 0.1 s delay; the delay doubles after each failure (0.1, 0.2,
    // 0.4), and both 503 and 429 count as rate limits.
    const auto body = DownloadUtils::fetchHuggingFaceFile(server.baseUrl() + "/flaky", "flaky.bin", 4, 0.1);
    EXPECT_EQ(std::string(body.begin(), body.end()), "body");
    std::vector<std::string> warnings;
    for (const auto& entry : capture.entriesContaining("Download attempt")) warnings.push_back(entry.message);
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  "Download attempt 1 for flaky.bin failed: Hugging Face rate limit encountered: HTTP 503. Retrying in 0.1s.",
                  "Download attempt 2 for flaky.bin failed: Hugging Face rate limit encountered: HTTP 503. Retrying in 0.2s.",
                  "Download attempt 3 for flaky.bin failed: Hugging Face rate limit encountered: HTTP 429. Retrying in 0.4s."}));

    // A 404 is not a rate limit: it is reported as invalidResponse and logged once.
    server.route("/gone", ScriptedResponse::text(404, "gone"));
    LogCapture single;
    const DownloadError error =
        downloadErrorOf([&] { DownloadUtils::fetchHuggingFaceFile(server.baseUrl() + "/gone", "gone", 1, 5.0); });
    EXPECT_EQ(error.kind(), DownloadError::Case::invalidResponse);
    EXPECT_EQ(server.requestCount("/gone"), 1u);
    // No retry is announced; the fixed error text is completed by the address and status.
    ASSERT_EQ(single.entries().size(), 1u);
    EXPECT_EQ(single.entries()[0].message, "Unexpected HTTP 404 from " + server.baseUrl() + "/gone");

    // With three attempts a 404 is requested three more times, raising the count from 1 to 4.
    EXPECT_THROW(DownloadUtils::fetchHuggingFaceFile(server.baseUrl() + "/gone", "gone", 3, 0.0), DownloadError);
    EXPECT_EQ(server.requestCount("/gone"), 4u);
    // A maximum of zero attempts is rejected with std::invalid_argument.
    EXPECT_THROW(DownloadUtils::fetchHuggingFaceFile(server.baseUrl() + "/gone", "gone", 0, 0.0), std::invalid_argument);
}

}  // namespace
}  // namespace tessaro
