/*
 * Runs a test or program as a child process, sending its stdout and stderr to a temporary file and
 * watching it through a Linux pidfd. Both constructors end in spawn, which merges the environment
 * and starts the child. waitForExit polls the pidfd and reaps the child once, caching its status.
 * The destructor kills and reaps a child still running, then removes the output file.
 * expectChildTestPassed uses both to assert that a child gtest run passed exactly one test.
 */
#include "tests/support/ChildTestProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system/UserFolders.h"
#include "tests/support/Waiting.h"
#include "tests/support/repo/FolderContents.h"

extern char** environ;

namespace tessaro::testing {

ChildTestProcess::ChildTestProcess(const std::string& testName,
                                   const std::map<std::string, std::string>& environment) {
    // The child runs its one test even where this run is one shard of several.
    std::map<std::string, std::string> childEnvironment = environment;
    // Without these, inherited sharding variables would make the child's gtest shard its one
    // filtered test and possibly skip it.
    childEnvironment["GTEST_TOTAL_SHARDS"] = "1";
    childEnvironment["GTEST_SHARD_INDEX"] = "0";
    // /proc/self/exe reruns this same test binary, with the filter choosing the single test.
    spawn({"/proc/self/exe", "--gtest_filter=" + testName}, childEnvironment);
}

ChildTestProcess::ChildTestProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                   const std::map<std::string, std::string>& environment) {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    spawn(std::move(argv), environment);
}

void ChildTestProcess::spawn(std::vector<std::string> argv, const std::map<std::string, std::string>& environment) {
    std::string output = (platform::system::temporaryDirectory() / "child-test-XXXXXX").string();
    // mkostemp fills in the XXXXXX in place, so output holds the real path afterwards; O_CLOEXEC
    // keeps this descriptor out of other processes started meanwhile, while the dup2 actions below
    // give the child its own copies.
    const int outputFd = ::mkostemp(output.data(), O_CLOEXEC);
    if (outputFd < 0) throw std::runtime_error("cannot make the child's output file: " + std::string(std::strerror(errno)));
    outputPath_ = output;

    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable = *entry;
        // An inherited variable is kept unless the caller's map names it; the map's entries are
        // appended next, so each name appears once.
        if (!environment.contains(variable.substr(0, variable.find('=')))) variables.push_back(variable);
    }
    for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    // envp and argp point into variables and argv, which must stay alive and unchanged until
    // posix_spawn returns.
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::vector<char*> argp;
    for (auto& argument : argv) argp.push_back(argument.data());
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outputFd, STDERR_FILENO);
    // posix_spawn takes argp[0] as a path with no PATH search; the child's stdout and stderr both
    // land in the output file.
    const int spawned = ::posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(outputFd);
    if (spawned != 0) throw std::runtime_error("cannot start a child process: " + std::string(std::strerror(spawned)));
    // The pidfd lets waitForExit wait with a timeout through poll; if opening it fails, the child
    // is killed and reaped so no process is left behind.
    pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidFd_ < 0) {
        const int error = errno;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("cannot watch the child process: " + std::string(std::strerror(error)));
    }
}

ChildTestProcess::~ChildTestProcess() {
    // Only a child that waitForExit has not yet reaped is killed and waited for.
    if (!exitStatus_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ::close(pidFd_);
    std::error_code ignored;
    std::filesystem::remove(outputPath_, ignored);
}

std::optional<int> ChildTestProcess::waitForExit(std::chrono::milliseconds timeout) {
    // The status is cached after the first reap, since a second waitpid on the same pid would
    // fail.
    if (exitStatus_) return exitStatus_;
    pollfd watch{pidFd_, POLLIN, 0};
    int ready = 0;
    do {
        // The pidfd becomes readable once the child exits; an interrupted poll is retried with the
        // full timeout again.
        ready = ::poll(&watch, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    // Zero means the timeout passed and negative another poll error; both report no exit yet.
    if (ready <= 0) return std::nullopt;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    // A normal exit gives its exit code and death by a signal 128 plus the signal number, so
    // SIGKILL gives 137.
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exitStatus_;
}

std::string ChildTestProcess::output() const { return readFileText(outputPath_); }

void expectChildTestPassed(ChildTestProcess& child) {
    EXPECT_EQ(child.waitForExit(eventDeadline), std::optional<int>(0)) << child.output();
    // A filter that matched nothing also ends with 0.
    EXPECT_NE(child.output().find("[  PASSED  ] 1 test"), std::string::npos) << child.output();
}

}  // namespace tessaro::testing
