#include "platform/net/HttpSession.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/CancellationScope.h"
#include "platform/foundation/PlatformError.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/net/LoopbackHttpServer.h"
#include "tests/support/repo/FolderContents.h"

namespace platform::net {
namespace {

using foundation::PlatformException;
using tessaro::testing::errorThrownBy;
using tessaro::testing::LoopbackHttpServer;
using tessaro::testing::readFileText;
using tessaro::testing::regularFilesUnder;
using tessaro::testing::ScopedEnvironment;
using tessaro::testing::ScriptedResponse;
using tessaro::testing::TemporaryHome;

constexpr const char* urlErrorDomain = "NSURLErrorDomain";

HttpRequest requestTo(std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    return request;
}

// A port nothing listens on.
int closedPort() {
    LoopbackHttpServer server;
    return server.port();
}

class HttpSessionTest : public ::testing::Test {
protected:
    TemporaryHome home_;
    LoopbackHttpServer server_;
    HttpSession session_;
};

TEST_F(HttpSessionTest, GetReturnsStatusAndBodyForAnyStatus) {
    server_.route("/ok", ScriptedResponse::json("[1]"));
    server_.route("/missing", ScriptedResponse::text(404, "nope"));
    const HttpResponse ok = session_.get(requestTo(server_.baseUrl() + "/ok?x=1"));
    EXPECT_EQ(ok.statusCode, 200);
    EXPECT_EQ(std::string(ok.body.begin(), ok.body.end()), "[1]");
    const HttpResponse missing = session_.get(requestTo(server_.baseUrl() + "/missing"));
    EXPECT_EQ(missing.statusCode, 404);
    EXPECT_EQ(std::string(missing.body.begin(), missing.body.end()), "nope");
    ASSERT_EQ(server_.requestCount("/ok"), 1u);
    EXPECT_EQ(server_.requests()[0].method, "GET");
    EXPECT_FALSE(server_.requests()[0].header("authorization"));
}

TEST_F(HttpSessionTest, DownloadWritesATemporaryFileInTheFolderWithByteProgress) {
    ScriptedResponse slow = ScriptedResponse::text(200, std::string(40000, 'x'));
    slow.chunkBytes = 10000;
    slow.chunkPause = std::chrono::milliseconds(5);
    server_.route("/big.bin", slow);
    std::vector<std::pair<int64_t, int64_t>> progress;
    const auto folder = home_.root() / "dest";
    std::filesystem::create_directories(folder);

    HttpDownload download = session_.download(requestTo(server_.baseUrl() + "/big.bin"), folder,
                                              [&](int64_t written, int64_t expected) {
                                                  progress.emplace_back(written, expected);
                                              });
    EXPECT_EQ(download.statusCode, 200);
    EXPECT_EQ(download.file.path().parent_path(), folder);
    EXPECT_EQ(readFileText(download.file.path()), std::string(40000, 'x'));
    ASSERT_GE(progress.size(), 2u);
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i].first, progress[i - 1].first);
    EXPECT_EQ(progress.back(), std::make_pair(int64_t{40000}, int64_t{40000}));

    download.file.moveTo(folder / "big.bin");
    EXPECT_EQ(regularFilesUnder(folder), std::set<std::string>{"big.bin"});
}

TEST_F(HttpSessionTest, FailedOrAbandonedDownloadLeavesNoFileBehind) {
    ScriptedResponse dropped = ScriptedResponse::text(200, std::string(5000, 'y'));
    dropped.dropAfterBytes = 100;
    server_.route("/dropped", dropped);
    server_.route("/fine", ScriptedResponse::text(200, "z"));
    const auto folder = home_.root() / "dest";
    std::filesystem::create_directories(folder);

    const auto cutShort =
        errorThrownBy<PlatformException>([&] { session_.download(requestTo(server_.baseUrl() + "/dropped"), folder); });
    EXPECT_EQ(cutShort.error().domain, urlErrorDomain);
    EXPECT_EQ(cutShort.error().code, -1005);
    EXPECT_THROW(session_.download(requestTo(server_.baseUrl() + "/fine"), folder,
                                   [](int64_t, int64_t) { throw std::runtime_error("stop"); }),
                 std::runtime_error);
    { HttpDownload unused = session_.download(requestTo(server_.baseUrl() + "/fine"), folder); }
    EXPECT_TRUE(regularFilesUnder(folder).empty());
}

TEST_F(HttpSessionTest, MoveReplacesTheDestinationAtomicallyAndKeepsItWhenTheMoveFails) {
    server_.route("/new", ScriptedResponse::text(200, "new"));
    const auto folder = home_.root() / "dest";
    std::filesystem::create_directories(folder / "occupied");
    std::ofstream(folder / "old") << "old";
    std::ofstream(folder / "occupied" / "keep") << "keep";
    // A hard link keeps naming the old file after a rename, but would see a copy made over it.
    std::filesystem::create_hard_link(folder / "old", folder / "link");

    session_.download(requestTo(server_.baseUrl() + "/new"), folder).file.moveTo(folder / "old");
    EXPECT_EQ(readFileText(folder / "old"), "new");
    EXPECT_EQ(readFileText(folder / "link"), "old");
    HttpDownload second = session_.download(requestTo(server_.baseUrl() + "/new"), folder);
    EXPECT_THROW(second.file.moveTo(folder / "occupied"), PlatformException);
    EXPECT_EQ(readFileText(folder / "occupied" / "keep"), "keep");
}

TEST_F(HttpSessionTest, AbandonedDownloadsAreRemovedAndLiveOnesKept) {
    server_.route("/live", ScriptedResponse::text(200, "live"));
    const auto folder = home_.root() / "dest";
    std::filesystem::create_directories(folder / ".tessaro-download-folder");
    // What a process that ended during a transfer leaves: a temporary file nobody holds.
    std::ofstream(folder / ".tessaro-download-Ab12Cd") << "partial";
    std::ofstream(folder / "model.bin") << "kept";
    HttpDownload live = session_.download(requestTo(server_.baseUrl() + "/live"), folder);

    EXPECT_EQ(removeAbandonedDownloads(folder), std::vector<std::filesystem::path>{folder / ".tessaro-download-Ab12Cd"});
    EXPECT_EQ(regularFilesUnder(folder),
              (std::set<std::string>{"model.bin", live.file.path().filename().string()}));
    EXPECT_TRUE(std::filesystem::is_directory(folder / ".tessaro-download-folder"));
    live.file.moveTo(folder / "live.bin");
    EXPECT_EQ(readFileText(folder / "live.bin"), "live");
    EXPECT_TRUE(removeAbandonedDownloads(home_.root() / "missing").empty());
}

TEST_F(HttpSessionTest, TransportFailuresUseThePlatformCodes) {
    server_.route("/large", ScriptedResponse::text(200, std::string(2000, 'l')));
    HttpRequest limited = requestTo(server_.baseUrl() + "/large");
    limited.maxBodyBytes = 1000;
    server_.route("/loop", ScriptedResponse::redirect(302, "/loop"));
    const struct {
        HttpRequest request;
        int64_t code;
    } cases[] = {
        {requestTo("http://127.0.0.1:" + std::to_string(closedPort()) + "/x"), -1004},
        {requestTo("not an address"), -1000},
        {requestTo("ftp://127.0.0.1/x"), -1002},
        {limited, -1103},
        {requestTo(server_.baseUrl() + "/loop"), -1007},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.url);
        const auto failure = errorThrownBy<PlatformException>([&] { session_.get(c.request); });
        EXPECT_EQ(failure.error().domain, urlErrorDomain);
        EXPECT_EQ(failure.error().code, c.code);
    }
}

TEST_F(HttpSessionTest, BearerTokenStaysWithTheOriginAndSafeSchemes) {
    server_.route("/a", ScriptedResponse::redirect(302, "/b"));
    server_.route("/b", ScriptedResponse::text(200, "b"));
    server_.route("/away", ScriptedResponse::redirect(307, "http://localhost:" + std::to_string(server_.port()) + "/b"));

    HttpRequest request = requestTo(server_.baseUrl() + "/a");
    request.bearerToken = "sekret";
    EXPECT_EQ(session_.get(request).url, server_.baseUrl() + "/b");
    auto recorded = server_.requests();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].header("authorization"), "Bearer sekret");
    EXPECT_EQ(recorded[1].header("authorization"), "Bearer sekret");  // same origin

    server_.clearRequests();
    request.url = server_.baseUrl() + "/away";
    EXPECT_EQ(session_.get(request).statusCode, 200);
    recorded = server_.requests();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].header("authorization"), "Bearer sekret");
    EXPECT_FALSE(recorded[1].header("authorization"));  // another host

    request.bearerToken = "a\r\nX-Injected: 1";
    server_.clearRequests();
    const auto refused = errorThrownBy<PlatformException>([&] { session_.get(request); });
    EXPECT_EQ(refused.error().domain, urlErrorDomain);
    EXPECT_EQ(refused.error().code, -1000);
    EXPECT_EQ(server_.requestCount(), 0u);
}

TEST_F(HttpSessionTest, ProxiesComeOnlyFromTheConfiguration) {
    // The loopback server plays the proxy: it sees the absolute address of the request.
    server_.route("http://models.example.invalid/file.json", ScriptedResponse::json("{}"));
    HttpSessionConfiguration configuration;
    configuration.proxies.http = ProxyEndpoint{"127.0.0.1", server_.port()};
    HttpSession proxied(configuration);
    HttpRequest request = requestTo("http://models.example.invalid/file.json");
    request.bearerToken = "sekret";
    EXPECT_EQ(proxied.get(request).statusCode, 200);
    ASSERT_EQ(server_.requestCount("http://models.example.invalid/file.json"), 1u);
    // Plain HTTP to a host that is not loopback never carries the token.
    EXPECT_FALSE(server_.requests()[0].header("authorization"));

    // Loopback hosts are reached directly, not through the proxy.
    HttpSessionConfiguration unreachable;
    unreachable.proxies.http = ProxyEndpoint{"127.0.0.1", closedPort()};
    server_.route("/direct", ScriptedResponse::text(200, "d"));
    EXPECT_EQ(HttpSession(unreachable).get(requestTo(server_.baseUrl() + "/direct")).statusCode, 200);

    // Proxy variables of the environment are not used by the library on its own.
    server_.clearRequests();
    ScopedEnvironment httpProxy("http_proxy", server_.baseUrl());
    ScopedEnvironment allProxy("ALL_PROXY", server_.baseUrl());
    const std::string closed = "http://127.0.0.1:" + std::to_string(closedPort()) + "/x";
    const auto unreached = errorThrownBy<PlatformException>([&] { session_.get(requestTo(closed)); });
    EXPECT_EQ(unreached.error().domain, urlErrorDomain);
    EXPECT_EQ(unreached.error().code, -1004);
    EXPECT_EQ(server_.requestCount(), 0u);
}

TEST_F(HttpSessionTest, CancelledTaskEndsTheTransfer) {
    ScriptedResponse slow = ScriptedResponse::text(200, std::string(30000, 's'));
    slow.chunkBytes = 1000;
    slow.chunkPause = std::chrono::milliseconds(1);
    server_.route("/slow", slow);
    const auto folder = home_.root() / "dest";
    std::filesystem::create_directories(folder);

    concurrency::CancellationScope before;
    before.cancel();
    EXPECT_THROW(before.run([&] { session_.get(requestTo(server_.baseUrl() + "/slow")); }),
                 concurrency::CancellationError);
    EXPECT_EQ(server_.requestCount(), 0u);

    concurrency::CancellationScope during;
    EXPECT_THROW(during.run([&] {
        session_.download(requestTo(server_.baseUrl() + "/slow"), folder,
                          [&](int64_t written, int64_t) {
                              if (written >= 1000) during.cancel();
                          });
    }),
                 concurrency::CancellationError);
    EXPECT_TRUE(regularFilesUnder(folder).empty());
}

}  // namespace
}  // namespace platform::net
