/*
 * Tests that AssetDownloader::ensure, given a Descriptor of description, URL, destination, skip
 * flag and transfer mode, places an asset served by a loopback HTTP server at its destination.
 * Each parameterized test runs twice, once with the default data writer and once with the default
 * file mover. They share a fixture that owns a temporary home, the server, an HTTP session and a
 * logger. The cases cover skipping a present file with no request or log, creating missing
 * folders, replacing rather than rewriting the destination, refusing a 404 and keeping the old
 * content when placement fails, each time checking that no temporary file is left behind.
 */
#include "speech/Shared/AssetDownloader.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/foundation/PlatformError.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/net/LoopbackHttpServer.h"
#include "tests/support/repo/FolderContents.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::readFileText;
using testing::regularFilesUnder;
using testing::ScriptedResponse;

// The parameter picks the transfer mode, so every TEST_P checks the same behaviour for both the
// data writer and the file mover.
class AssetDownloaderTest : public ::testing::TestWithParam<AssetDownloader::TransferMode::Case> {
protected:
    // The description is always "lexicon.json", which is the name the log and error messages
    // checked below refer to.
    AssetDownloader::Descriptor descriptor(const std::string& route, fs::path destination, bool skipIfExists) const {
        return {"lexicon.json", server_.baseUrl() + route, std::move(destination), skipIfExists, mode()};
    }
    // Maps the parameter to the library's default writer or mover, so the default implementations
    // of both modes are the ones tested.
    AssetDownloader::TransferMode mode() const {
        return GetParam() == AssetDownloader::TransferMode::Case::data
                   ? AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter)
                   : AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover);
    }

    // gtest builds a new fixture for each test, so every test starts with its own home folder and
    // a server that has counted no requests.
    testing::TemporaryHome home_;
    testing::LoopbackHttpServer server_;
    platform::net::HttpSession session_;
    AppLogger logger_{"AssetDownloaderTest"};
};

TEST_P(AssetDownloaderTest, PresentFileIsSkippedWithoutRequestOrLog) {
    const fs::path destination = home_.root() / "lexicon.json";
    // The content "old" shows whether ensure touched the file at all.
    std::ofstream(destination) << "old";
    LogCapture capture;
    // With skipIfExists true and the file present, ensure returns the destination at once and
    // leaves the file as it was.
    EXPECT_EQ(AssetDownloader::ensure(descriptor("/lexicon.json", destination, true), session_, logger_), destination);
    EXPECT_EQ(server_.requestCount(), 0u);
    EXPECT_TRUE(capture.entries().empty());
    EXPECT_EQ(readFileText(destination), "old");
}

TEST_P(AssetDownloaderTest, FetchesIntoNewFoldersOrReplacesWhenNotSkipping) {
    server_.route("/lexicon.json", ScriptedResponse::json(R"({"a":1})"));
    const fs::path fresh = home_.root() / "a" / "b" / "lexicon.json";
    LogCapture capture;
    // The folders a and b do not exist yet, so ensure has to create the parent path before it can
    // place the file.
    EXPECT_EQ(AssetDownloader::ensure(descriptor("/lexicon.json", fresh, true), session_, logger_), fresh);
    EXPECT_EQ(readFileText(fresh), R"({"a":1})");
    EXPECT_EQ(capture.entriesContaining("Downloading lexicon.json\xE2\x80\xA6").size(), 1u);
    EXPECT_EQ(capture.entriesContaining("Cached lexicon.json at " + fresh.string()).size(), 1u);

    const fs::path present = home_.root() / "present.json";
    std::ofstream(present) << "old";
    // A hard link keeps naming the old file when it is replaced, but would see a write in place.
    fs::create_hard_link(present, home_.root() / "link");
    // With skipIfExists false, a present file is fetched again, which is the second request
    // counted below.
    AssetDownloader::ensure(descriptor("/lexicon.json", present, false), session_, logger_);
    EXPECT_EQ(readFileText(present), R"({"a":1})");
    // The link still reads "old", so the destination was replaced by a new file rather than
    // written in place.
    EXPECT_EQ(readFileText(home_.root() / "link"), "old");
    EXPECT_EQ(server_.requestCount("/lexicon.json"), 2u);
    EXPECT_EQ(regularFilesUnder(home_.root() / "a"), std::set<std::string>{"b/lexicon.json"});  // no temporary file
}

TEST_P(AssetDownloaderTest, UnexpectedStatusWritesNothing) {
    server_.route("/missing", ScriptedResponse::text(404, "nope"));
    const fs::path destination = home_.root() / "d" / "lexicon.json";
    fs::create_directories(destination.parent_path());
    std::ofstream(destination) << "old";
    try {
        // A 404 raises AssetDownloader::Error, which carries the status code and the description.
        AssetDownloader::ensure(descriptor("/missing", destination, false), session_, logger_);
        FAIL() << "no error";
    } catch (const AssetDownloader::Error& error) {
        EXPECT_STREQ(error.what(), "Unexpected response (status 404) while downloading lexicon.json");
        EXPECT_EQ(error.statusCode(), 404);
        EXPECT_EQ(error.assetDescription(), "lexicon.json");
    }
    EXPECT_EQ(readFileText(destination), "old");
    // Only the original file remains in the folder, so a failed download leaves no partial or
    // temporary file beside it.
    EXPECT_EQ(regularFilesUnder(destination.parent_path()), std::set<std::string>{"lexicon.json"});
}

TEST_P(AssetDownloaderTest, FailedWriteOrMoveKeepsWhatWasThere) {
    server_.route("/lexicon.json", ScriptedResponse::json("{}"));
    // A folder stands at the destination: neither a rename nor an atomic write may replace it.
    const fs::path destination = home_.root() / "occupied";
    // A non-empty folder at the destination makes the final step fail in both modes.
    fs::create_directories(destination);
    std::ofstream(destination / "keep") << "keep";
    LogCapture capture;
    // The failure comes out as the platform's exception, not as AssetDownloader::Error.
    EXPECT_THROW(AssetDownloader::ensure(descriptor("/lexicon.json", destination, false), session_, logger_),
                 platform::foundation::PlatformException);
    EXPECT_EQ(readFileText(destination / "keep"), "keep");
    // No "Cached" line is logged when the asset could not be placed.
    EXPECT_TRUE(capture.entriesContaining("Cached").empty());
    EXPECT_EQ(regularFilesUnder(home_.root()), std::set<std::string>{"occupied/keep"});
}

INSTANTIATE_TEST_SUITE_P(Modes, AssetDownloaderTest,
                         ::testing::Values(AssetDownloader::TransferMode::Case::data,
                                           AssetDownloader::TransferMode::Case::file),
                         [](const auto& info) {
                             // These names become the test suffixes "data" and "file".
                             return info.param == AssetDownloader::TransferMode::Case::data ? "data" : "file";
                         });

TEST(AssetDownloader, CustomPayloadsReceiveTheBody) {
    testing::TemporaryHome home;
    testing::LoopbackHttpServer server;
    server.route("/v.bin", ScriptedResponse::text(200, "voice"));
    platform::net::HttpSession session;
    std::string seen;
    AssetDownloader::Descriptor descriptor{
        "voice", server.baseUrl() + "/v.bin", home.root() / "v.bin", true,
        AssetDownloader::TransferMode::file([&](const fs::path& temporary, const fs::path& destination) {
            seen = readFileText(temporary);
            EXPECT_EQ(temporary.parent_path(), destination.parent_path());
        })};
    AssetDownloader::ensure(descriptor, session, AppLogger("AssetDownloaderTest"));
    EXPECT_EQ(seen, "voice");
    // Since the mover placed nothing, an empty home shows that ensure deleted the temporary file
    // after the mover returned.
    EXPECT_TRUE(regularFilesUnder(home.root()).empty());  // the temporary file the mover left is gone
}

}  // namespace
}  // namespace tessaro
