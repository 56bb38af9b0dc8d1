/*
 * Starts a private Xvfb process and learns its display number through a pipe that Xvfb writes to
 * once it accepts clients. The constructor spawns the child, then reads until a newline or the
 * deadline, whichever comes first. The child's descriptor 3 is the pipe's write end, and the
 * `-displayfd 3` argument must name the same descriptor. stop() asks the process to end,
 * force-kills it if it lingers, and collects it. The destructor and a failed start-up both end in
 * stop().
 */
#include "tests/support/desktop/XvfbServer.h"

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawnp, so Xvfb inherits the test's environment.
extern char** environ;

namespace tessaro::testing {
namespace {

// Waits for the child to exit; false when the deadline passes first.
bool reap(pid_t pid, std::chrono::milliseconds deadline) {
    // Polls with WNOHANG every 2 ms. An error other than EINTR (such as ECHILD for a child already
    // collected) counts as done, so the caller never waits on a pid it cannot reap.
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (true) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

XvfbServer::XvfbServer(std::optional<int> displayNumber, std::chrono::milliseconds deadline) {
    int ready[2];
    // With O_CLOEXEC, neither pipe end leaks into Xvfb. The one exception is the dup2 copy on
    // descriptor 3, because dup2 clears close-on-exec on the new descriptor.
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Xvfb writes its display number to this descriptor once it accepts clients.
    constexpr int childReadyFd = 3;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], childReadyFd);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{"Xvfb"};
    // Without a number, Xvfb picks a free display itself and reports it through descriptor 3.
    if (displayNumber) args.push_back(":" + std::to_string(*displayNumber));
    for (const char* arg : {"-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "320x240x24", "-noreset"})
        args.emplace_back(arg);
    std::vector<char*> argv;
    // argv points into the strings in args, so args must outlive the spawn call.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    if (spawned != 0) {
        ::close(ready[0]);
        throw std::runtime_error("cannot run Xvfb (scripts/install-deps installs it)");
    }
    std::string answer;
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (answer.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd descriptor{ready[0], POLLIN, 0};
        // Each poll waits only for the time left. The loop stops on timeout, poll error, EOF or
        // read error, and the newline check below decides the outcome.
        if (left.count() <= 0 || ::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[16];
        const ssize_t count = ::read(ready[0], buffer, sizeof buffer);
        if (count <= 0) break;
        answer.append(buffer, static_cast<size_t>(count));
    }
    ::close(ready[0]);
    if (answer.find('\n') == std::string::npos) {
        // A constructor that throws gets no destructor call, so the half-started server is stopped
        // here.
        stop();
        throw std::runtime_error("Xvfb did not come up in time");
    }
    // stoi reads the leading digits, so "7\n" gives display 7.
    displayNumber_ = std::stoi(answer);
}

XvfbServer::~XvfbServer() { stop(); }

void XvfbServer::stop() {
    // stop() sets pid_ to -1 when it finishes, so the destructor after an explicit stop() does
    // nothing.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // SIGTERM gets 2 seconds. Only after that does SIGKILL follow, with another 2 seconds to
    // collect the process.
    if (!reap(pid_, std::chrono::seconds(2))) {
        ::kill(pid_, SIGKILL);
        reap(pid_, std::chrono::seconds(2));
    }
    pid_ = -1;
}

}  // namespace tessaro::testing
