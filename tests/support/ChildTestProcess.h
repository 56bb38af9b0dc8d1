#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessaro::testing {

// This test program started again as a child process that runs the one named test, for tests
// of what several processes do at once. The child has the parent's environment plus
// `environment`; its standard output and error go to a file in the temporary folder. A child
// still running at destruction is killed.
class ChildTestProcess {
public:
    ChildTestProcess(const std::string& testName, const std::map<std::string, std::string>& environment);
    // Another program, started with the arguments in the same way.
    ChildTestProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                     const std::map<std::string, std::string>& environment);
    ~ChildTestProcess();
    ChildTestProcess(const ChildTestProcess&) = delete;
    ChildTestProcess& operator=(const ChildTestProcess&) = delete;

    // The exit status once the child has ended (128 + the signal when a signal ended it), or
    // nothing when it still runs after the timeout.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    // What the child has written so far.
    std::string output() const;

private:
    void spawn(std::vector<std::string> argv, const std::map<std::string, std::string>& environment);

    pid_t pid_ = -1;
    int pidFd_ = -1;
    std::filesystem::path outputPath_;
    std::optional<int> exitStatus_;
};

// Waits for a child started with a test's name (at most eventDeadline) and fails the calling test
// unless the child ran that one test and it passed.
void expectChildTestPassed(ChildTestProcess& child);

}  // namespace tessaro::testing
