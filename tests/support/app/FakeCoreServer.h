#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/foundation/Json.h"

namespace tessaro::testing {

class Countdown;
class FakeCoreServer;

// One accepted connection of the fake core. Its reader thread splits what the client writes into
// frames (4-byte big-endian length, then the body) and keeps every byte. Waits fail the test by
// throwing std::runtime_error when their deadline passes; so do sends still blocked after 2 s. A
// responder's error fails the test and ends the reading.
class FakeCoreConnection {
public:
    using Json = platform::foundation::Json;

    ~FakeCoreConnection();
    FakeCoreConnection(const FakeCoreConnection&) = delete;
    FakeCoreConnection& operator=(const FakeCoreConnection&) = delete;

    // The index-th frame the client sent, its body parsed (a body that is not JSON: null).
    Json waitForMessage(size_t index, std::chrono::milliseconds deadline = std::chrono::seconds(2));
    std::vector<Json> messages() const;
    // Waits until the client closed or shut down its sending side; false at the deadline.
    bool waitForEnd(std::chrono::milliseconds deadline = std::chrono::seconds(2));
    // Every byte read so far.
    std::string receivedBytes() const;

    void sendMessage(const Json& message);   // as one frame
    void sendFrame(std::string_view body);   // the body after its length
    void sendBytes(std::string_view bytes);  // exactly these bytes
    // The bytes one at a time, `gap` apart, as a slow core drips them, until all are sent, the
    // client closes the connection, or `stop` (when given) reaches zero; how many were sent.
    size_t dripBytes(std::string_view bytes, std::chrono::milliseconds gap, Countdown* stop = nullptr);
    // Shuts the connection down in both directions (the client reads the end of the stream).
    void close();
    // Starts the reader thread of a server made with holdReading.
    void startReading();

private:
    friend class FakeCoreServer;
    FakeCoreConnection(int fd, FakeCoreServer& server);
    void readLoop();

    const int fd_;
    FakeCoreServer& server_;
    std::thread reader_;
    std::mutex sendMutex_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string received_;
    size_t parsedBytes_ = 0;
    std::vector<Json> messages_;
    bool ended_ = false;
    std::atomic<bool> stopping_ = false;
};

// A stand-in for the core process: listens on a Unix socket at the given path, accepts every
// connection and reads its frames on a thread of its own; a responder may answer each message.
// Stops and joins its threads and removes the socket file when destroyed.
class FakeCoreServer {
public:
    using Json = platform::foundation::Json;
    // Called on the connection's reader thread for every frame whose body is a JSON object.
    using Responder = std::function<void(FakeCoreConnection& connection, const Json& message)>;

    struct Options {
        bool holdReading = false;  // connections read nothing until startReading()
    };

    explicit FakeCoreServer(std::filesystem::path socketPath);
    FakeCoreServer(std::filesystem::path socketPath, Options options);
    ~FakeCoreServer();
    FakeCoreServer(const FakeCoreServer&) = delete;
    FakeCoreServer& operator=(const FakeCoreServer&) = delete;

    const std::filesystem::path& socketPath() const { return socketPath_; }
    void setResponder(Responder responder);
    // Answers Hello with HelloAck carrying the values.
    static Responder answeringHello(bool learning, bool apply, std::string coreVersion = "1.4.2");

    // The index-th accepted connection, waiting for it until the deadline.
    FakeCoreConnection& connection(size_t index, std::chrono::milliseconds deadline = std::chrono::seconds(2));
    size_t connectionCount() const;

    // A frame as bytes: the body's length in 4 big-endian bytes, then the body.
    static std::string frame(std::string_view body);
    // A 4-byte big-endian length announcement alone.
    static std::string lengthPrefix(uint32_t length);

private:
    friend class FakeCoreConnection;
    void acceptLoop();
    Responder responder() const;

    std::filesystem::path socketPath_;
    Options options_;
    int listener_ = -1;
    int wakePipe_[2] = {-1, -1};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Responder responder_;
    std::vector<std::unique_ptr<FakeCoreConnection>> connections_;
};

}  // namespace tessaro::testing
