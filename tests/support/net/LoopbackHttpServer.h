#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessaro::testing {

// One request as the server received it.
struct RecordedRequest {
    std::string method;
    std::string target;  // as sent: a path with query, or an absolute address when sent to a proxy
    std::string path;    // the target without its query
    std::map<std::string, std::string> headers;  // names in lower case, values trimmed

    std::optional<std::string> header(const std::string& lowerCaseName) const;
};

struct ScriptedResponse {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // A slow body: sent in pieces of this many bytes with a pause between them (0: all at once).
    size_t chunkBytes = 0;
    std::chrono::milliseconds chunkPause{0};
    // Closes the connection after this many body bytes.
    std::optional<size_t> dropAfterBytes;
    // Announces the whole length; without it the body ends where the connection closes, so a
    // dropped body looks complete to the client.
    bool sendsContentLength = true;

    static ScriptedResponse text(int status, std::string body, std::string contentType = "text/plain");
    static ScriptedResponse json(std::string body, int status = 200);
    static ScriptedResponse html(int status, std::string body);
    static ScriptedResponse redirect(int status, std::string location);
    static ScriptedResponse notFound();
};

using RouteHandler = std::function<ScriptedResponse(const RecordedRequest&)>;

// A small threaded HTTP/1.1 server on 127.0.0.1 and a free port, with scripted routes matched by
// exact path (unmatched paths get 404) and a record of every request. One response per
// connection. Stops and joins its threads when destroyed.
class LoopbackHttpServer {
public:
    LoopbackHttpServer();
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    int port() const noexcept { return port_; }
    std::string baseUrl() const;  // "http://127.0.0.1:<port>"

    void route(const std::string& path, ScriptedResponse response);
    void route(const std::string& path, RouteHandler handler);
    void removeRoute(const std::string& path);

    std::vector<RecordedRequest> requests() const;
    size_t requestCount() const;
    size_t requestCount(const std::string& path) const;
    void clearRequests();

private:
    void acceptLoop();
    void serve(int connection);

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::map<std::string, RouteHandler> routes_;
    std::vector<RecordedRequest> requests_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace tessaro::testing
