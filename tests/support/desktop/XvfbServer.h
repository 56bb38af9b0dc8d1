#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <sys/types.h>

namespace tessaro::testing {

// A virtual X server of the test's own (Xvfb, no TCP), on a free display number unless one is
// given; stopped on destruction. Start-up waits at most the deadline and throws
// std::runtime_error past it or when Xvfb cannot run. The default is generous: on a loaded machine
// a healthy start can take several seconds, and the deadline only exists to catch one that never comes.
class XvfbServer {
public:
    explicit XvfbServer(std::optional<int> displayNumber = std::nullopt,
                        std::chrono::milliseconds deadline = std::chrono::seconds(30));
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    int displayNumber() const { return displayNumber_; }
    std::string displayName() const { return ":" + std::to_string(displayNumber_); }

    // Ends the server and waits for it to exit.
    void stop();

private:
    pid_t pid_ = -1;
    int displayNumber_ = -1;
};

}  // namespace tessaro::testing
