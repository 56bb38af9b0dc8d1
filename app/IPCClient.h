#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/IPCMessage.h"

namespace morvane {

// One connection to the core process over its Unix stream socket. A frame is a 4-byte big-endian
// length and that many bytes of one UTF-8 JSON object. Failures of system calls throw
// platform::foundation::PlatformException with a POSIX error named after the operation
// ("socket", "connect", "write", "read"); JSON failures throw the JSON glue's errors. The
// descriptor is closed when the client is destroyed.
class IPCClient {
public:
    // Received frames longer than this are refused before anything is allocated.
    static constexpr uint32_t maximumFrameBytes = 16u << 20;

    // The user a connected socket's peer runs as; nothing when it cannot be told.
    using PeerUserLookup = std::function<std::optional<uint32_t>(int fd)>;
    static std::optional<uint32_t> socketPeerUser(int fd);

    // Connects to the socket at the path, which must fit the address with its terminating zero
    // (107 bytes), and accepts the peer only when it runs as the current user. Sends time out
    // after 2 s; receives wait without limit unless a receive time-out is given.
    explicit IPCClient(const std::string& socketPath, std::optional<double> recvTimeoutSeconds = std::nullopt,
                       const PeerUserLookup& peerUser = socketPeerUser);
    ~IPCClient();
    IPCClient(const IPCClient&) = delete;
    IPCClient& operator=(const IPCClient&) = delete;

    // Writes the message with the id as one frame. Any thread; frames never interleave. A frame
    // that fails part-way shuts the connection down in both directions, so the peer never reads
    // a broken frame and a blocked receive() returns nothing.
    void send(const std::string& id, const IPCMessage& message);

    struct Received {
        std::string id;  // "?" when the frame's "id" is not a string
        IPCMessage message;
    };
    // Reads one frame: nothing at the end of the stream or when its JSON is an array; throws on
    // a read failure, an oversized length or a JSON error, a scalar top level included. A receive
    // time-out is a deadline for the whole frame, however its bytes are spread out; when it
    // passes, "read" fails with EAGAIN. The rest of a frame that a receive gave up on (time-out,
    // oversized length) is read and dropped by the next receive before it takes the next frame,
    // so the stream stays in step. One thread at a time.
    std::optional<Received> receive();

    struct HandshakeFlags {
        bool learning = false;
        bool apply = false;
    };
    // Sends Hello and waits up to 3 s for HelloAck; any other answer, or none before the peer
    // closes, gives both flags off. Before any other thread uses the connection.
    HandshakeFlags handshake(const std::string& sidecarVersion);

    int fd() const noexcept { return fd_; }

private:
    using Clock = std::chrono::steady_clock;
    // What is still to come of a frame a receive gave up on.
    struct AbandonedFrame {
        std::array<uint8_t, 4> header{};
        size_t headerBytes = 0;
        std::optional<uint32_t> bodyBytesLeft;  // known once the header is whole
    };

    void setRecvTimeout(double seconds);
    // Reads into the bytes not yet filled, counted by `filled`, until all are; false at the end of
    // the stream. What arrived before a failure stays counted.
    bool readExact(uint8_t* bytes, size_t count, size_t& filled, std::optional<Clock::time_point> deadline);
    // At least one byte, or 0 at the end of the stream.
    size_t readSome(uint8_t* bytes, size_t count, std::optional<Clock::time_point> deadline);
    // False at the end of the stream.
    bool dropAbandonedFrame(std::optional<Clock::time_point> deadline);

    int fd_ = -1;
    std::mutex writeLock_;
    std::optional<Clock::duration> recvTimeout_;
    std::optional<AbandonedFrame> abandoned_;
};

}  // namespace morvane
