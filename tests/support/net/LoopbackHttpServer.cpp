/*
 * Serves scripted HTTP/1.1 responses on a loopback TCP port the kernel picks. The constructor
 * listens and starts an accept thread; every accepted connection gets a worker thread. Each worker
 * reads the request head, records it, picks a route by path with the query dropped, writes one
 * response and closes. Routes, recorded requests and the worker list share one mutex with the test
 * thread. The destructor stops accepting, then joins every worker.
 */
#include "tests/support/net/LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace tessaro::testing {

namespace {

std::string trimmed(const std::string& text) {
    // Strips spaces and tabs at the front, and also '\r' at the back, which getline leaves on
    // "\r\n" lines: " a\r" becomes "a". An all-blank text gives "".
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

std::string lowerCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The status line's reason phrase; any code not listed gets "Status".
const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 307: return "Temporary Redirect";
        case 404: return "Not Found";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

bool sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL makes a closed peer produce an error return rather than SIGPIPE; the loop
        // resends what remains after a partial send.
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

std::optional<RecordedRequest> readRequest(int fd) {
    std::string head;
    char buffer[4096];
    // Reads until the blank line ending the head. A head over 1 MiB, end of stream or an error
    // gives nullopt. Body bytes already read are cut off by the resize below.
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (head.size() > (1u << 20)) return std::nullopt;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        head.append(buffer, static_cast<size_t>(got));
    }
    head.resize(head.find("\r\n\r\n"));
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    RecordedRequest request;
    std::istringstream requestLine(line);
    std::string version;
    // "GET /a?b=1 HTTP/1.1" gives method "GET", target "/a?b=1" and path "/a".
    requestLine >> request.method >> request.target >> version;
    request.path = request.target.substr(0, request.target.find('?'));
    while (std::getline(lines, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Names are lower-cased so that lookups ignore case. A repeated header keeps its last
        // value, and lines without a colon are skipped.
        request.headers[lowerCased(trimmed(line.substr(0, colon)))] = trimmed(line.substr(colon + 1));
    }
    return request;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& lowerCaseName) const {
    auto it = headers.find(lowerCaseName);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

ScriptedResponse ScriptedResponse::text(int status, std::string body, std::string contentType) {
    ScriptedResponse response;
    response.status = status;
    response.body = std::move(body);
    response.headers.emplace_back("Content-Type", std::move(contentType));
    return response;
}

ScriptedResponse ScriptedResponse::json(std::string body, int status) {
    return text(status, std::move(body), "application/json");
}

ScriptedResponse ScriptedResponse::html(int status, std::string body) {
    return text(status, std::move(body), "text/html");
}

ScriptedResponse ScriptedResponse::redirect(int status, std::string location) {
    ScriptedResponse response;
    response.status = status;
    // A redirect carries only the Location header and an empty body.
    response.headers.emplace_back("Location", std::move(location));
    return response;
}

ScriptedResponse ScriptedResponse::notFound() { return text(404, "Not Found"); }

LoopbackHttpServer::LoopbackHttpServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname reads back.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener_);
        throw std::runtime_error(std::string("loopback server could not listen: ") + std::strerror(errno));
    }
    port_ = ntohs(address.sin_port);
    // The acceptor starts only after port_ is set and the socket listens.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    // Shutting down the listener makes the blocked accept4 fail, so the loop ends. The acceptor is
    // joined before the workers are swapped out, so no worker can be added after the swap.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& worker : workers) worker.join();
}

std::string LoopbackHttpServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopbackHttpServer::route(const std::string& path, ScriptedResponse response) {
    route(path, RouteHandler([response = std::move(response)](const RecordedRequest&) { return response; }));
}

void LoopbackHttpServer::route(const std::string& path, RouteHandler handler) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(handler);
}

void LoopbackHttpServer::removeRoute(const std::string& path) {
    std::lock_guard lock(mutex_);
    routes_.erase(path);
}

std::vector<RecordedRequest> LoopbackHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

size_t LoopbackHttpServer::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

size_t LoopbackHttpServer::requestCount(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(
        std::count_if(requests_.begin(), requests_.end(), [&](const auto& r) { return r.path == path; }));
}

void LoopbackHttpServer::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

void LoopbackHttpServer::acceptLoop() {
    while (!stopping_) {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            // Interrupted and aborted accepts are retried; any other error ends the loop.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        std::lock_guard lock(mutex_);
        // Each connection gets its own thread, which closes the connection once serve returns.
        workers_.emplace_back([this, connection] {
            serve(connection);
            ::close(connection);
        });
    }
}

void LoopbackHttpServer::serve(int connection) {
    // The 5-second receive timeout makes a client that never finishes its head fail recv, so the
    // worker ends.
    timeval timeout{5, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // Head and body go out at once, without waiting for the client's delayed acknowledgement.
    const int noDelay = 1;
    ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    std::optional<RecordedRequest> request = readRequest(connection);
    if (!request) return;
    RouteHandler handler;
    {
        std::lock_guard lock(mutex_);
        // Every parsed request is recorded, including unrouted ones. The handler is copied out and
        // called outside the lock.
        requests_.push_back(*request);
        auto it = routes_.find(request->path);
        if (it != routes_.end()) handler = it->second;
    }
    const ScriptedResponse response = handler ? handler(*request) : ScriptedResponse::notFound();

    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    // Content-Length always gives the full body size, so a response cut by dropAfterBytes arrives
    // short of its declared length.
    if (response.sendsContentLength) head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (!sendAll(connection, head.data(), head.size())) return;

    // A 10-byte body with dropAfterBytes 4 sends 4 bytes.
    const size_t bodyBytes = std::min(response.body.size(), response.dropAfterBytes.value_or(response.body.size()));
    // A chunkBytes of 0 sends everything in one piece. With 10 bytes and chunkBytes 4, the pieces
    // are 4,4,2, with a pause before the second and third.
    const size_t piece = response.chunkBytes == 0 ? std::max<size_t>(bodyBytes, 1) : response.chunkBytes;
    for (size_t offset = 0; offset < bodyBytes; offset += piece) {
        if (offset > 0 && response.chunkPause.count() > 0) std::this_thread::sleep_for(response.chunkPause);
        // A failed send ends serve early, and the worker then closes the connection.
        if (!sendAll(connection, response.body.data() + offset, std::min(piece, bodyBytes - offset))) return;
    }
    ::shutdown(connection, SHUT_WR);
}

}  // namespace tessaro::testing
