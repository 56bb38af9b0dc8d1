#include "app/IPCClient.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "app/AppPaths.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/PlatformError.h"
#include "tests/support/ExpectErrorCase.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/Waiting.h"
#include "tests/support/app/FakeCoreServer.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using platform::foundation::Json;
using tessaro::testing::failsWith;
using tessaro::testing::FakeCoreConnection;
using tessaro::testing::FakeCoreServer;
using tessaro::testing::LogCapture;
using tessaro::testing::TemporaryHome;
using tessaro::testing::waitUntil;

timeval receiveTimeout(int fd) {
    timeval value{};
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, &length), 0);
    return value;
}

bool noReceiveTimeout(int fd) {
    const timeval value = receiveTimeout(fd);
    return value.tv_sec == 0 && value.tv_usec == 0;
}

// A receive that would wait without limit fails the test instead when nothing comes.
void limitReceiveWait(int fd) {
    const timeval deadline{2, 0};
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline), 0);
}

class IPCClientTest : public ::testing::Test {
protected:
    std::unique_ptr<IPCClient> connect(std::optional<double> recvTimeout = std::nullopt) {
        return std::make_unique<IPCClient>(socketPath.string(), recvTimeout);
    }

    TemporaryHome home;
    const std::filesystem::path socketPath = AppPaths::coreSocketPath();
    FakeCoreServer server{socketPath};
};

TEST_F(IPCClientTest, EachMessageIsOneLengthPrefixedFrameWithItsId) {
    const auto client = connect();
    client->send("8C1D0F3E-5B0A-4C57-9D0E-2F3A4B5C6D7E", IPCMessage::DictationStarted{});
    client->send("second", IPCMessage::UndoLearn{"K\xC3\xBC" "bernetes"});
    auto& connection = server.connection(0);
    EXPECT_EQ(connection.waitForMessage(0),
              Json::parse(R"({"type":"DictationStarted","id":"8C1D0F3E-5B0A-4C57-9D0E-2F3A4B5C6D7E"})"));
    EXPECT_EQ(connection.waitForMessage(1), Json::parse(R"({"type":"UndoLearn","id":"second","canonical":"Kübernetes"})"));

    // The header is the body's byte count, big-endian, and nothing else separates the frames.
    const std::string bytes = connection.receivedBytes();
    const std::string first = platform::foundation::writeJson(connection.messages()[0]);
    ASSERT_GE(bytes.size(), 4 + first.size());
    EXPECT_EQ(bytes.substr(0, 4), FakeCoreServer::lengthPrefix(static_cast<uint32_t>(first.size())));
    EXPECT_EQ(bytes.size(), 4 * 2 + first.size() + platform::foundation::writeJson(connection.messages()[1]).size());
}

TEST_F(IPCClientTest, HandshakeReturnsTheFlagsOfHelloAck) {
    const struct {
        bool learning, apply;
        const char* line;
    } cases[] = {
        {true, false, "connected to morvane-core 1.4.2 (learning=true apply=false)\n"},
        {false, true, "connected to morvane-core 1.4.2 (learning=false apply=true)\n"},
        {true, true, "connected to morvane-core 1.4.2 (learning=true apply=true)\n"},
    };
    for (size_t k = 0; k < std::size(cases); ++k) {
        const auto& c = cases[k];
        server.setResponder(FakeCoreServer::answeringHello(c.learning, c.apply));
        const auto client = connect();
        LogCapture capture;
        const auto flags = client->handshake("0.1.0");
        EXPECT_EQ(flags.learning, c.learning);
        EXPECT_EQ(flags.apply, c.apply);
        EXPECT_EQ(capture.standardErrorText(), c.line);
        EXPECT_TRUE(noReceiveTimeout(client->fd()));
        EXPECT_EQ(server.connection(k).waitForMessage(0),
                  Json::parse(R"({"type":"Hello","id":"hello","sidecar_version":"0.1.0"})"));
    }
}

TEST_F(IPCClientTest, HandshakeAnsweredOtherwiseTurnsBothFlagsOff) {
    const struct {
        const char* name;
        std::function<void(FakeCoreConnection&)> answer;
        const char* line;
    } cases[] = {
        {"bare HelloAck", [](auto& c) { c.sendMessage({{"type", "HelloAck"}, {"id", 3}}); },
         "connected to morvane-core ? (learning=false apply=false)\n"},
        {"another kind", [](auto& c) { c.sendMessage({{"type", "LearnedEntry"}, {"canonical", "lost"}}); }, ""},
        {"an array", [](auto& c) { c.sendFrame("[]"); }, ""},
        {"the end of the stream", [](auto& c) { c.close(); }, ""},
    };
    for (size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].name);
        const bool closes = k + 1 == std::size(cases);
        server.setResponder([&, k, closes](FakeCoreConnection& connection, const Json&) {
            cases[k].answer(connection);
            if (!closes) connection.sendMessage({{"type", "LearnedEntry"}, {"canonical", "after"}});
        });
        const auto client = connect();
        LogCapture capture;
        const auto flags = client->handshake("0.1.0");
        EXPECT_FALSE(flags.learning);
        EXPECT_FALSE(flags.apply);
        EXPECT_EQ(capture.standardErrorText(), cases[k].line);
        // The answer was consumed: the next receive reads what came after it.
        limitReceiveWait(client->fd());
        const auto next = client->receive();
        if (!closes) {
            ASSERT_TRUE(next.has_value());
            EXPECT_EQ(next->message, IPCMessage(IPCMessage::LearnedEntry{"after"}));
        } else {
            EXPECT_FALSE(next.has_value());
        }
    }
}

TEST_F(IPCClientTest, HandshakeWaitsThreeSecondsForItsAnswerAndThenWaitsWithoutLimit) {
    const auto client = connect();
    auto handshake = std::async(std::launch::async, [&] { return client->handshake("0.1.0"); });
    auto& connection = server.connection(0);
    connection.waitForMessage(0);
    EXPECT_TRUE(waitUntil([&] { return receiveTimeout(client->fd()).tv_sec == 3; }));
    EXPECT_LT(receiveTimeout(client->fd()).tv_usec, 10000);  // the kernel keeps it in clock ticks
    connection.sendMessage({{"type", "HelloAck"}, {"learning_enabled", true}, {"apply_enabled", true}});
    ASSERT_EQ(handshake.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(handshake.get().apply);
    EXPECT_TRUE(noReceiveTimeout(client->fd()));
}

TEST_F(IPCClientTest, AFailedHandshakeReceiveIsThrownAndTheTimeOutCleared) {
    server.setResponder([](FakeCoreConnection& connection, const Json&) {
        connection.sendBytes(FakeCoreServer::lengthPrefix(IPCClient::maximumFrameBytes + 1));
    });
    const auto client = connect();
    EXPECT_THAT([&] { client->handshake("0.1.0"); }, failsWith("read: Message too long"));
    EXPECT_TRUE(noReceiveTimeout(client->fd()));
}

enum class Outcome { message, nothing, jsonError, readError };

struct FrameCase {
    const char* name;
    std::string bytes;  // sent by the core, which then closes the connection
    Outcome outcome;
    std::string id = "";
    std::optional<IPCMessage> message = std::nullopt;
};

TEST_F(IPCClientTest, ReceiveHandlesEveryKindOfFrame) {
    const auto frame = FakeCoreServer::frame;
    const auto prefix = FakeCoreServer::lengthPrefix;
    const FrameCase cases[] = {
        {"message", frame(R"({"type":"LearnedEntry","id":"L1","canonical":"Tessaro"})"), Outcome::message, "L1",
         IPCMessage::LearnedEntry{"Tessaro"}},
        {"numeric id", frame(R"({"type":"RepairResult","id":7,"repaired":"x"})"), Outcome::message, "?",
         IPCMessage::RepairResult{"x"}},
        {"empty object", frame("{}"), Outcome::message, "?", IPCMessage::Unknown{}},
        {"array", frame("[1,2]"), Outcome::nothing},
        {"empty body", frame(""), Outcome::jsonError},
        {"bad JSON", frame("{\"type\":"), Outcome::jsonError},
        {"string", frame("\"text\""), Outcome::jsonError},
        {"number", frame("42"), Outcome::jsonError},
        {"closed at once", "", Outcome::nothing},
        {"closed inside the header", prefix(10).substr(0, 2), Outcome::nothing},
        {"closed inside the body", prefix(10) + "{\"a\"", Outcome::nothing},
        // A length at the cap is read (here cut short by the close); one above it is refused.
        {"length at the cap", prefix(IPCClient::maximumFrameBytes) + "{\"a\"", Outcome::nothing},
        {"length above the cap", prefix(IPCClient::maximumFrameBytes + 1), Outcome::readError},
        {"largest length", prefix(0xFFFFFFFFu) + "{}", Outcome::readError},
    };
    for (size_t k = 0; k < std::size(cases); ++k) {
        const auto& c = cases[k];
        SCOPED_TRACE(c.name);
        const auto client = connect(2.0);  // a frame that never ends fails instead of hanging
        auto& connection = server.connection(k);
        if (!c.bytes.empty()) connection.sendBytes(c.bytes);
        connection.close();
        switch (c.outcome) {
            case Outcome::message: {
                const auto received = client->receive();
                ASSERT_TRUE(received.has_value());
                EXPECT_EQ(received->id, c.id);
                EXPECT_EQ(received->message, *c.message);
                break;
            }
            case Outcome::nothing: EXPECT_FALSE(client->receive().has_value()); break;
            case Outcome::jsonError: EXPECT_THROW(client->receive(), platform::foundation::JsonError); break;
            case Outcome::readError:
                try {
                    client->receive();
                    ADD_FAILURE() << "no error";
                } catch (const platform::foundation::PlatformException& error) {
                    EXPECT_STREQ(error.what(), "read: Message too long");
                    EXPECT_EQ(error.error().domain, "NSPOSIXErrorDomain");
                    EXPECT_EQ(error.error().code, EMSGSIZE);
                }
                break;
        }
    }
}

TEST_F(IPCClientTest, RepairConnectionStopsWaitingAfterItsReceiveTimeOut) {
    const auto client = connect(0.15);
    const timeval timeout = receiveTimeout(client->fd());
    EXPECT_EQ(timeout.tv_sec, 0);
    EXPECT_GE(timeout.tv_usec, 150000);  // 0 s and 150000 µs, kept by the kernel in clock ticks
    EXPECT_LT(timeout.tv_usec, 160000);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THAT([&] { client->receive(); }, failsWith("read: Resource temporarily unavailable"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);
}

TEST_F(IPCClientTest, ConcurrentSendersNeverInterleaveFrames) {
    const auto client = connect();
    constexpr int senders = 4;
    constexpr int perSender = 2;
    // Frames larger than the socket's buffer are written in several pieces.
    const std::string text(256 * 1024, 'w');
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([&, s] {
            for (int i = 0; i < perSender; ++i)
                client->send(std::to_string(s) + "-" + std::to_string(i), IPCMessage::FinalTranscript{text, 1, {}});
        });
    }
    for (auto& thread : threads) thread.join();
    auto& connection = server.connection(0);
    connection.waitForMessage(senders * perSender - 1);
    std::vector<int> next(senders, 0);
    for (const auto& message : connection.messages()) {
        ASSERT_TRUE(message.is_object());
        ASSERT_EQ(message.at("text"), text);
        const std::string id = message.at("id");
        const int sender = std::stoi(id.substr(0, id.find('-')));
        EXPECT_EQ(id, std::to_string(sender) + "-" + std::to_string(next[sender]++));
    }
    EXPECT_EQ(connection.messages().size(), static_cast<size_t>(senders * perSender));
}

// Lengths that fill each byte of the header in turn: 255 and 256 cross the lowest byte, 65,535
// and 65,536 the next one, and 1 MiB and a little the third.
TEST_F(IPCClientTest, FramesOfEveryLengthAreSentAndReceivedWhole) {
    const size_t lengths[] = {255, 256, 65535, 65536, (1u << 20) + 5};
    const auto client = connect(2.0);  // a frame misread as longer fails instead of hanging
    auto& connection = server.connection(0);
    size_t sentFrames = 0;
    for (const size_t length : lengths) {
        SCOPED_TRACE(length);
        // Received: a LearnedEntry whose body is `length` bytes, then a short frame read apart from it.
        Json learned = {{"type", "LearnedEntry"}, {"id", "L"}, {"canonical", ""}};
        learned["canonical"] = std::string(length - learned.dump().size(), 'w');
        ASSERT_EQ(learned.dump().size(), length);
        // From a thread of its own: a frame larger than the socket's buffer waits for the reader.
        auto core = std::async(std::launch::async, [&] {
            connection.sendFrame(learned.dump());
            connection.sendMessage({{"type", "LearnedEntry"}, {"id", "next"}, {"canonical", "after"}});
        });
        const auto first = client->receive();
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->id, "L");
        EXPECT_EQ(first->message, IPCMessage(IPCMessage::LearnedEntry{learned["canonical"].get<std::string>()}));
        const auto second = client->receive();
        ASSERT_TRUE(second.has_value());
        EXPECT_EQ(second->message, IPCMessage(IPCMessage::LearnedEntry{"after"}));
        core.get();

        // Sent: an UndoLearn whose body is `length` bytes; the core splits the frames at the same places.
        Json undo = IPCMessage(IPCMessage::UndoLearn{""}).json();
        undo["id"] = "U";
        const std::string word(length - platform::foundation::writeJson(undo).size(), 'u');
        const size_t before = connection.receivedBytes().size();
        client->send("U", IPCMessage::UndoLearn{word});
        client->send("next", IPCMessage::DictationStarted{});
        EXPECT_EQ(connection.waitForMessage(sentFrames).value("canonical", ""), word);
        EXPECT_EQ(connection.waitForMessage(sentFrames + 1), Json::parse(R"({"type":"DictationStarted","id":"next"})"));
        EXPECT_EQ(connection.receivedBytes().substr(before, 4), FakeCoreServer::lengthPrefix(uint32_t(length)));
        sentFrames += 2;
    }
}

// The core drips its answer, each byte far within the limit of one read, until the client has
// given up on the whole frame, then sends the rest and one more frame at once.
TEST_F(IPCClientTest, AReceiveTimeOutIsADeadlineForTheWholeFrameAndTheStreamStaysInStep) {
    using namespace std::chrono;
    const struct {
        const char* name;
        std::optional<double> recvTimeout;
        std::function<void(IPCClient&)> ask;
        milliseconds limit;
        milliseconds gap;
    } cases[] = {
        {"the handshake's 3 s", std::nullopt, [](IPCClient& client) { client.handshake("0.1.0"); }, 3000ms, 400ms},
        {"a repair connection's 0.15 s", 0.15, [](IPCClient& client) { client.receive(); }, 150ms, 100ms},
    };
    for (size_t k = 0; k < std::size(cases); ++k) {
        const auto& c = cases[k];
        SCOPED_TRACE(c.name);
        const auto client = connect(c.recvTimeout);
        auto& connection = server.connection(k);
        // Padded so that, dripped whole, the answer outlasts any wait of the test.
        const std::string answer = FakeCoreServer::frame(
            R"({"type":"HelloAck","id":"ack","core_version":"9","learning_enabled":true,"apply_enabled":true})" +
            std::string(static_cast<size_t>(tessaro::testing::eventDeadline / c.gap), ' '));
        tessaro::testing::Countdown gaveUp(1);
        // The first byte is there before the client reads, so it gives up on a frame begun however
        // late the dripping starts.
        connection.sendBytes(answer.substr(0, 1));
        auto dripped = std::async(std::launch::async, [&] {
            const size_t sent = 1 + connection.dripBytes(answer.substr(1), c.gap, &gaveUp);
            connection.sendBytes(answer.substr(sent));
            connection.sendMessage({{"type", "LearnedEntry"}, {"id", "next"}, {"canonical", "after"}});
            return sent;
        });
        const auto start = steady_clock::now();
        EXPECT_THAT([&] { c.ask(*client); }, failsWith("read: Resource temporarily unavailable"));
        EXPECT_GE(steady_clock::now() - start, c.limit - 10ms);
        gaveUp.countDown();
        ASSERT_EQ(dripped.wait_for(tessaro::testing::eventDeadline), std::future_status::ready);
        // Given up while the answer was still coming.
        EXPECT_LT(dripped.get(), answer.size());

        // The rest of the abandoned answer is dropped: the next frame is read as it was sent.
        if (!c.recvTimeout) limitReceiveWait(client->fd());
        const auto next = client->receive();
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(next->message, IPCMessage(IPCMessage::LearnedEntry{"after"}));
    }
}

TEST_F(IPCClientTest, TheBodyOfARefusedFrameIsSkippedAndTheNextFrameRead) {
    const auto client = connect(2.0);
    auto& connection = server.connection(0);
    auto core = std::async(std::launch::async, [&] {
        connection.sendBytes(FakeCoreServer::lengthPrefix(IPCClient::maximumFrameBytes + 1));
        connection.sendBytes(std::string(IPCClient::maximumFrameBytes + 1, '{'));
        connection.sendMessage({{"type", "LearnedEntry"}, {"id", "next"}, {"canonical", "after"}});
    });
    EXPECT_THAT([&] { client->receive(); }, failsWith("read: Message too long"));
    const auto next = client->receive();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->message, IPCMessage(IPCMessage::LearnedEntry{"after"}));
    core.get();
}

TEST(IPCClientHardening, APartialWriteShutsTheConnectionDown) {
    TemporaryHome home;
    FakeCoreServer server(AppPaths::coreSocketPath(), {.holdReading = true});
    IPCClient client(AppPaths::coreSocketPath().string());
    // A short send time-out instead of the 2 s, so the core that stopped reading fails the send soon.
    const timeval sendTimeout{0, 50000};
    ASSERT_EQ(::setsockopt(client.fd(), SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout), 0);
    auto blockedReader = std::async(std::launch::async, [&] { return client.receive(); });

    const IPCMessage large = IPCMessage::FinalTranscript{std::string(2u << 20, 'x'), 1, {}};
    EXPECT_THAT([&] { client.send("big", large); }, failsWith("write: Resource temporarily unavailable"));

    // The reader blocked on the connection wakes with the end of the stream.
    const bool woke = blockedReader.wait_for(2s) == std::future_status::ready;
    if (!woke) ::shutdown(client.fd(), SHUT_RDWR);  // lets the test end
    ASSERT_TRUE(woke);
    EXPECT_FALSE(blockedReader.get().has_value());
    // The core reads the part that was written and then the end: no later frame follows it.
    auto& connection = server.connection(0);
    connection.startReading();
    ASSERT_TRUE(connection.waitForEnd());
    EXPECT_GT(connection.receivedBytes().size(), 0u);
    EXPECT_LT(connection.receivedBytes().size(), 2u << 20);
    EXPECT_TRUE(connection.messages().empty());
    EXPECT_THAT([&] { client.send("later", IPCMessage::DictationStarted{}); }, failsWith("write: Broken pipe"));
    // The descriptor stays open until the client is released.
    EXPECT_NE(::fcntl(client.fd(), F_GETFD), -1);
}

TEST(IPCClientHardening, WritingToAClosedPeerFailsWithoutASignal) {
    TemporaryHome home;
    FakeCoreServer server(AppPaths::coreSocketPath());
    IPCClient client(AppPaths::coreSocketPath().string());
    // With the default disposition, SIGPIPE would end this test program.
    struct sigaction defaultAction {}, previous{};
    defaultAction.sa_handler = SIG_DFL;
    ASSERT_EQ(::sigaction(SIGPIPE, &defaultAction, &previous), 0);
    server.connection(0).close();
    EXPECT_THAT([&] { client.send("id", IPCMessage::DictationStarted{}); }, failsWith("write: Broken pipe"));
    ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST(IPCClientHardening, APathTooLongForTheAddressIsRefusedNotCut) {
    TemporaryHome home;
    // A served path of exactly 107 bytes, the longest the address holds with its zero.
    std::string served = (home.root() / "s-").string();
    served += std::string(107 - served.size(), 'p');
    ASSERT_EQ(served.size(), 107u);
    FakeCoreServer server(served);

    EXPECT_THAT([&] { IPCClient client(served + "x"); }, failsWith("connect: File name too long"));
    IPCClient client(served);
    client.send("first", IPCMessage::DictationStarted{});
    // The refused path reached no socket: the first connection the core saw is this one.
    EXPECT_EQ(server.connection(0).waitForMessage(0).at("id"), "first");
}

TEST(IPCClientHardening, OnlyAPeerOfTheCurrentUserIsAccepted) {
    TemporaryHome home;
    const std::string path = AppPaths::coreSocketPath().string();
    FakeCoreServer server(path);
    const uint32_t user = ::geteuid();
    const struct {
        const char* name;
        IPCClient::PeerUserLookup lookup;
    } refused[] = {
        {"another user", [&](int) { return std::optional<uint32_t>(user + 1); }},
        {"unknown peer", [](int) { return std::optional<uint32_t>(); }},
    };
    for (size_t k = 0; k < std::size(refused); ++k) {
        SCOPED_TRACE(refused[k].name);
        EXPECT_THAT([&] { IPCClient client(path, std::nullopt, refused[k].lookup); },
                    failsWith("connect: Operation not permitted"));
        // The refused connection was closed at once.
        EXPECT_TRUE(server.connection(k).waitForEnd());
    }
    IPCClient client(path);
    EXPECT_EQ(IPCClient::socketPeerUser(client.fd()), user);
}

TEST(IPCClientHardening, ConnectFailuresNameTheOperation) {
    TemporaryHome home;
    const auto stale = home.root() / "stale.sock";
    // A socket file that nobody listens on any more.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, stale.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);

    EXPECT_THAT([&] { IPCClient client((home.root() / "missing.sock").string()); },
                failsWith("connect: No such file or directory"));
    EXPECT_THAT([&] { IPCClient client(stale.string()); }, failsWith("connect: Connection refused"));
}

}  // namespace
}  // namespace morvane
