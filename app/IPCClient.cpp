/*
 * Client side of the core socket. The constructor connects and accepts only a peer running as the
 * same user, and send() writes length-prefixed JSON frames under a lock. receive() reads one frame
 * against an optional whole-frame deadline, using readExact() and readSome(). When a receive gives
 * up part-way, abandoned_ records what remains, and dropAbandonedFrame() discards it at the start
 * of the next receive so frame boundaries stay aligned. handshake() wraps the first exchange in a
 * temporary 3 s limit.
 */
#include "app/IPCClient.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "app/AppLog.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/PlatformError.h"

namespace morvane {

using platform::foundation::PlatformError;
using platform::foundation::PlatformException;

namespace {

PlatformException posixError(const std::string& operation, int errnoValue) {
    return PlatformException(PlatformError::posix(operation, errnoValue));
}

// The header is big-endian: bytes 0, 0, 1, 2 give 258.
uint32_t frameLength(const std::array<uint8_t, 4>& header) {
    return (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) | uint32_t{header[3]};
}

// Splits the seconds into the timeval pair: 2.5 gives 2 s and 500000 µs. 0 gives a zero timeval,
// which the socket option treats as no limit.
timeval timeoutValue(double seconds) {
    const double whole = std::floor(seconds);
    return timeval{static_cast<time_t>(whole), static_cast<suseconds_t>((seconds - whole) * 1'000'000)};
}

}  // namespace

std::optional<uint32_t> IPCClient::socketPeerUser(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
    return credentials.uid;
}

IPCClient::IPCClient(const std::string& socketPath, std::optional<double> recvTimeoutSeconds,
                     const PeerUserLookup& peerUser) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path the address cannot hold whole would be cut and could name another socket.
    if (socketPath.size() >= sizeof address.sun_path) throw posixError("connect", ENAMETOOLONG);
    // The zero-initialized address already holds the terminating zero, since the size check leaves
    // at least one byte after the path.
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());

    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd_ < 0) throw posixError("socket", errno);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // errno is saved before close() can change it. The descriptor is closed here because a
        // constructor that throws never runs the destructor.
        const int error = errno;
        ::close(fd_);
        throw posixError("connect", error);
    }
    // What the core sends is typed into the user's applications: only the user's own process may
    // be the core.
    const auto peer = peerUser(fd_);
    if (!peer || *peer != static_cast<uint32_t>(::geteuid())) {
        ::close(fd_);
        throw posixError("connect", EPERM);
    }
    const timeval sendTimeout{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    if (recvTimeoutSeconds) setRecvTimeout(*recvTimeoutSeconds);
}

IPCClient::~IPCClient() { ::close(fd_); }

void IPCClient::setRecvTimeout(double seconds) {
    const timeval timeout = timeoutValue(seconds);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // The socket's limit holds for each read; the same limit as a deadline holds for the frame.
    recvTimeout_.reset();
    // A zero or negative value leaves recvTimeout_ empty, so receive() runs without a deadline.
    if (seconds > 0) recvTimeout_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void IPCClient::send(const std::string& id, const IPCMessage& message) {
    std::lock_guard lock(writeLock_);
    auto object = message.json();
    object["id"] = id;
    const std::string body = platform::foundation::writeJson(object);
    if (body.size() > UINT32_MAX) throw posixError("write", EMSGSIZE);
    const auto length = static_cast<uint32_t>(body.size());
    // The length prefix is written most significant byte first: a 300-byte body gives 0, 0, 1, 44.
    std::string frame{static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                      static_cast<char>(length)};
    frame += body;
    for (size_t written = 0; written < frame.size();) {
        // MSG_NOSIGNAL: a peer that has gone away is a "write" error, not a signal that ends the process.
        const ssize_t result = ::send(fd_, frame.data() + written, frame.size() - written, MSG_NOSIGNAL);
        // A zero return is reported as EIO, so the loop cannot spin without making progress.
        if (result <= 0) {
            const int error = result < 0 ? errno : EIO;
            // The rest of a broken frame would make the peer misread every later one.
            if (written > 0) ::shutdown(fd_, SHUT_RDWR);
            throw posixError("write", error);
        }
        written += static_cast<size_t>(result);
    }
}

size_t IPCClient::readSome(uint8_t* bytes, size_t count, std::optional<Clock::time_point> deadline) {
    while (deadline) {
        // The remaining time is recomputed on each pass, so a ppoll that was interrupted or timed
        // out ends with EAGAIN once the deadline has passed.
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Clock::now()).count();
        if (left <= 0) throw posixError("read", EAGAIN);
        const timespec wait{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
        pollfd descriptor{fd_, POLLIN, 0};
        const int ready = ::ppoll(&descriptor, 1, &wait, nullptr);
        if (ready > 0) break;
        if (ready < 0 && errno != EINTR) throw posixError("read", errno);
    }
    const ssize_t result = ::read(fd_, bytes, count);
    if (result < 0) throw posixError("read", errno);
    return static_cast<size_t>(result);
}

bool IPCClient::readExact(uint8_t* bytes, size_t count, size_t& filled, std::optional<Clock::time_point> deadline) {
    // filled is updated in place, so a caller that catches an exception still knows how many bytes
    // landed.
    while (filled < count) {
        const size_t received = readSome(bytes + filled, count - filled, deadline);
        if (received == 0) return false;
        filled += received;
    }
    return true;
}

bool IPCClient::dropAbandonedFrame(std::optional<Clock::time_point> deadline) {
    AbandonedFrame& frame = *abandoned_;
    // A header that was cut short is finished first; its length then tells how much body to skip.
    if (!frame.bodyBytesLeft) {
        if (!readExact(frame.header.data(), frame.header.size(), frame.headerBytes, deadline)) return false;
        frame.bodyBytesLeft = frameLength(frame.header);
    }
    std::array<uint8_t, 16 * 1024> scratch;
    // The body is discarded in pieces of at most 16 KiB: 40000 bytes left take reads of 16384,
    // 16384 and 7232. Progress stays recorded in abandoned_ if a read throws again.
    while (*frame.bodyBytesLeft > 0) {
        const size_t received =
            readSome(scratch.data(), std::min<size_t>(scratch.size(), *frame.bodyBytesLeft), deadline);
        if (received == 0) return false;
        *frame.bodyBytesLeft -= static_cast<uint32_t>(received);
    }
    abandoned_.reset();
    return true;
}

std::optional<IPCClient::Received> IPCClient::receive() {
    std::optional<Clock::time_point> deadline;
    // One deadline covers skipping the leftover frame, the header and the body together.
    if (recvTimeout_) deadline = Clock::now() + *recvTimeout_;
    if (abandoned_ && !dropAbandonedFrame(deadline)) return std::nullopt;

    std::array<uint8_t, 4> header{};
    size_t headerBytes = 0;
    try {
        if (!readExact(header.data(), header.size(), headerBytes, deadline)) return std::nullopt;
    } catch (...) {
        // If no header byte was read, the stream is still on a frame boundary, so nothing is
        // recorded.
        if (headerBytes > 0) abandoned_ = AbandonedFrame{header, headerBytes, std::nullopt};
        throw;
    }
    const uint32_t length = frameLength(header);
    if (length > maximumFrameBytes) {
        // The oversized body is never read here; recording its full length makes the next receive
        // skip it.
        abandoned_ = AbandonedFrame{header, header.size(), length};
        throw posixError("read", EMSGSIZE);
    }
    std::vector<uint8_t> body(length);
    size_t bodyBytes = 0;
    try {
        if (!readExact(body.data(), body.size(), bodyBytes, deadline)) return std::nullopt;
    } catch (...) {
        // What the body still owes is the length minus what arrived: 1000 minus 600 leaves 400 to
        // drop.
        abandoned_ = AbandonedFrame{header, header.size(), static_cast<uint32_t>(length - bodyBytes)};
        throw;
    }
    const auto object =
        platform::foundation::readJson(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    std::vector<uint8_t>().swap(body);  // a long frame is not held twice while it is decoded
    // A decoded value that is not an object, such as an array, yields nothing rather than a
    // message.
    if (!object.is_object()) return std::nullopt;
    const auto id = object.find("id");
    return Received{id != object.end() && id->is_string() ? id->get<std::string>() : "?", IPCMessage::decode(object)};
}

IPCClient::HandshakeFlags IPCClient::handshake(const std::string& sidecarVersion) {
    send("hello", IPCMessage::Hello{sidecarVersion});
    setRecvTimeout(3);
    std::optional<Received> reply;
    try {
        // The 3 s limit must be cleared on every exit, so a failure resets it before rethrowing.
        reply = receive();
    } catch (...) {
        setRecvTimeout(0);
        throw;
    }
    setRecvTimeout(0);
    const auto* ack = reply ? reply->message.as<IPCMessage::HelloAck>() : nullptr;
    // A reply of any other kind, or no reply, leaves both flags at their false defaults.
    if (!ack) return {};
    logLine("connected to morvane-core " + ack->coreVersion + " (learning=" + (ack->learningEnabled ? "true" : "false") +
            " apply=" + (ack->applyEnabled ? "true" : "false") + ")");
    return {ack->learningEnabled, ack->applyEnabled};
}

}  // namespace morvane
