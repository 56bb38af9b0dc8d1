/*
 * Runs a fake core on a Unix socket. An acceptor thread polls the listener and a wake pipe, wraps
 * each accepted descriptor in a connection and, unless reading is held, starts that connection's
 * reader thread. Each reader appends bytes under the connection's lock, cuts them into
 * length-prefixed frames, parses the bodies as JSON and wakes waiters, then hands object messages
 * to the server's responder outside that lock. Sends from tests and responders share a separate
 * send lock, so frames never interleave. Teardown goes in order: the pipe stops the acceptor
 * first, then connections are destroyed outside the server lock.
 */
#include "tests/support/app/FakeCoreServer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "tests/support/Waiting.h"

namespace tessaro::testing {

namespace {

// Loops because send may write only part of the bytes. MSG_NOSIGNAL turns a closed peer into an
// error instead of a SIGPIPE that would end the test program. EINTR retries, while any other
// failure throws, including the timeout set by SO_SNDTIMEO.
void sendAllBytes(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) throw std::runtime_error(std::string("fake core: send failed: ") + std::strerror(errno));
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
}

// Reads four bytes at offset, most significant first: 00 00 01 02 gives 258. The caller must make
// sure four bytes are there.
uint32_t bigEndianLength(const std::string& bytes, size_t offset) {
    uint32_t length = 0;
    for (size_t k = 0; k < 4; ++k) length = (length << 8) | static_cast<uint8_t>(bytes[offset + k]);
    return length;
}

}  // namespace

FakeCoreConnection::FakeCoreConnection(int fd, FakeCoreServer& server) : fd_(fd), server_(server) {
    // A client that stops reading fails the fake's sends instead of blocking them for good.
    const timeval sendTimeout{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
}

FakeCoreConnection::~FakeCoreConnection() {
    // Set before the shutdown so that a responder whose send fails because of it is not reported
    // as a failure. The shutdown makes the reader's recv return 0 so the join can finish, and the
    // descriptor is closed only after the join so the reader never uses a closed descriptor.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
}

void FakeCoreConnection::startReading() {
    // The joinable check makes a second call do nothing.
    if (!reader_.joinable()) reader_ = std::thread([this] { readLoop(); });
}

// Ends at end of stream, on a recv error or after a responder fails; each way sets ended_, so
// waitForEnd sees it.
void FakeCoreConnection::readLoop() {
    char buffer[65536];
    while (true) {
        const ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        std::vector<Json> complete;
        {
            std::lock_guard lock(mutex_);
            received_.append(buffer, static_cast<size_t>(count));
            // parsedBytes_ marks the first unparsed frame; received_ keeps every byte for
            // receivedBytes(), so nothing is erased. Example: 10 bytes whose prefix announces 8
            // leave 6, fewer than 8, so the loop waits for more.
            while (received_.size() - parsedBytes_ >= 4) {
                const uint32_t length = bigEndianLength(received_, parsedBytes_);
                // Compares what remains against length instead of adding length to the offset, so
                // a huge announced length cannot overflow.
                if (received_.size() - parsedBytes_ - 4 < length) break;
                // With exceptions off, a body that is not JSON parses to a discarded value. It is
                // stored as null so that message indices still match frame order.
                auto body = Json::parse(received_.begin() + static_cast<std::ptrdiff_t>(parsedBytes_ + 4),
                                        received_.begin() + static_cast<std::ptrdiff_t>(parsedBytes_ + 4 + length),
                                        nullptr, false);
                messages_.push_back(body.is_discarded() ? Json() : body);
                // Copies are answered after the lock is released, so a responder blocked in a send
                // does not hold up waitForMessage.
                complete.push_back(messages_.back());
                parsedBytes_ += 4 + length;
            }
        }
        changed_.notify_all();
        // Fetched once per recv batch, so a setResponder call takes effect from the next batch.
        const auto respond = server_.responder();
        try {
            for (const auto& message : complete)
                if (respond && message.is_object()) respond(*this, message);
        } catch (const std::exception& failure) {
            // Thrown out of this thread it would end the whole test program; while the connection
            // is torn down, an answer that cannot be sent any more is no fault.
            if (!stopping_) ADD_FAILURE() << failure.what();
            // Stops reading after a responder failure; later bytes stay unread.
            break;
        }
    }
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    changed_.notify_all();
}

// Index counts every frame ever received from zero, so index 0 returns the first frame even if it
// arrived long ago.
FakeCoreConnection::Json FakeCoreConnection::waitForMessage(size_t index, std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, deadline, [&] { return messages_.size() > index; }))
        throw std::runtime_error("fake core: no message " + std::to_string(index) + " within the deadline");
    return messages_[index];
}

std::vector<FakeCoreConnection::Json> FakeCoreConnection::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

bool FakeCoreConnection::waitForEnd(std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return ended_; });
}

std::string FakeCoreConnection::receivedBytes() const {
    std::lock_guard lock(mutex_);
    return received_;
}

void FakeCoreConnection::sendMessage(const Json& message) { sendFrame(message.dump()); }

void FakeCoreConnection::sendFrame(std::string_view body) { sendBytes(FakeCoreServer::frame(body)); }

void FakeCoreConnection::sendBytes(std::string_view bytes) {
    std::lock_guard lock(sendMutex_);
    sendAllBytes(fd_, bytes);
}

// The first byte goes out at once and each later one after a gap. Example: with five bytes, a stop
// that reaches zero during the third gap returns 3. A failed send (peer closed, or blocked for 2
// s) returns how many bytes went out.
size_t FakeCoreConnection::dripBytes(std::string_view bytes, std::chrono::milliseconds gap, Countdown* stop) {
    for (size_t k = 0; k < bytes.size(); ++k) {
        if (k > 0) {
            // The pace of the scripted core, not a wait for an event; a stop cuts it short.
            if (stop == nullptr) {
                std::this_thread::sleep_for(gap);
            } else if (stop->waitFor(gap)) {
                return k;
            }
        }
        try {
            sendBytes(bytes.substr(k, 1));
        } catch (const std::runtime_error&) {
            return k;
        }
    }
    return bytes.size();
}

// Only shuts down: the descriptor stays open until destruction, so the reader's fd_ stays valid.
void FakeCoreConnection::close() { ::shutdown(fd_, SHUT_RDWR); }

FakeCoreServer::FakeCoreServer(std::filesystem::path socketPath) : FakeCoreServer(std::move(socketPath), Options{}) {}

FakeCoreServer::FakeCoreServer(std::filesystem::path socketPath, Options options)
    : socketPath_(std::move(socketPath)), options_(options) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socketPath_.string();
    // The check is >= because sun_path needs room for the terminating zero, which the
    // zero-initialized address supplies.
    if (path.size() >= sizeof address.sun_path) throw std::runtime_error("fake core: socket path too long: " + path);
    std::memcpy(address.sun_path, path.data(), path.size());
    std::filesystem::create_directories(socketPath_.parent_path());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 || ::pipe2(wakePipe_, O_CLOEXEC) != 0) {
        // errno is captured before close can change it.
        const std::string failure = std::strerror(errno);
        if (listener_ >= 0) ::close(listener_);
        throw std::runtime_error("fake core: cannot listen on " + path + ": " + failure);
    }
    // Started last, once every member the loop reads is set.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeCoreServer::~FakeCoreServer() {
    const char wake = 1;
    // A byte on the pipe makes poll report fds[1]; since poll has no timeout, this is how
    // acceptLoop ends.
    [[maybe_unused]] const auto written = ::write(wakePipe_[1], &wake, 1);
    acceptor_.join();
    // Readers take the lock to fetch the responder: join them without holding it.
    std::vector<std::unique_ptr<FakeCoreConnection>> connections;
    {
        std::lock_guard lock(mutex_);
        connections.swap(connections_);
    }
    // Destroying each connection shuts down its socket and joins its reader.
    connections.clear();
    ::close(listener_);
    ::close(wakePipe_[0]);
    ::close(wakePipe_[1]);
    std::error_code ignored;
    // The error_code keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove(socketPath_, ignored);
}

void FakeCoreServer::acceptLoop() {
    while (true) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The wake is checked first, so a connection pending at shutdown is not accepted.
        if (fds[1].revents) return;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Built with new because the constructor is private and only this class is its friend.
        std::unique_ptr<FakeCoreConnection> connection(new FakeCoreConnection(fd, *this));
        // With holdReading, the client's bytes wait in the socket buffer until startReading.
        if (!options_.holdReading) connection->startReading();
        {
            std::lock_guard lock(mutex_);
            connections_.push_back(std::move(connection));
        }
        // Wakes callers of connection() waiting for this index.
        changed_.notify_all();
    }
}

void FakeCoreServer::setResponder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

FakeCoreServer::Responder FakeCoreServer::responder() const {
    std::lock_guard lock(mutex_);
    return responder_;
}

FakeCoreServer::Responder FakeCoreServer::answeringHello(bool learning, bool apply, std::string coreVersion) {
    // Captures by value so the responder outlives the arguments; a message with no type reads as
    // "" and is ignored.
    return [=](FakeCoreConnection& connection, const Json& message) {
        if (message.value("type", "") != "Hello") return;
        connection.sendMessage({{"type", "HelloAck"},
                                {"id", "ack"},
                                {"core_version", coreVersion},
                                {"learning_enabled", learning},
                                {"apply_enabled", apply}});
    };
}

FakeCoreConnection& FakeCoreServer::connection(size_t index, std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, deadline, [&] { return connections_.size() > index; }))
        throw std::runtime_error("fake core: no connection " + std::to_string(index) + " within the deadline");
    // Indices follow accept order; the reference stays valid until the server is destroyed.
    return *connections_[index];
}

size_t FakeCoreServer::connectionCount() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

// Most significant byte first, the inverse of bigEndianLength: 258 gives 00 00 01 02.
std::string FakeCoreServer::lengthPrefix(uint32_t length) {
    return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
            static_cast<char>(length)};
}

std::string FakeCoreServer::frame(std::string_view body) {
    return lengthPrefix(static_cast<uint32_t>(body.size())) + std::string(body);
}

}  // namespace tessaro::testing
