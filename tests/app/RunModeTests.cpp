#include "app/RunMode.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/AppPaths.h"
#include "platform/system/Environment.h"
#include "tests/support/ChildTestProcess.h"
#include "tests/support/Files.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/Waiting.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;

constexpr const char* runModeChildVariable = "MORVANE_RUN_MODE_CHILD";

unsigned permissionBits(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return 0;
    return status.st_mode & 0777;
}

// The application's run mode, as the child process of another test.
TEST(RunModeChildProcess, RunsTheApplication) {
    if (!platform::system::environmentValue(runModeChildVariable)) {
        GTEST_SKIP() << "runs only as the child process of another test";
    }
    runCommand();
}

TEST(RunMode, WithoutACoreItTriesFiveTimesThenExitsWithCode1) {
    tessaro::testing::TemporaryHome home;
    const auto logs = AppPaths::logsDirectory();
    // A log file an earlier run left readable to others keeps its lines and loses that access.
    std::filesystem::create_directories(logs);
    tessaro::testing::writeFileContents(logs / "MorvaneMac.err.log", "earlier run\n");
    std::filesystem::permissions(logs / "MorvaneMac.err.log", std::filesystem::perms(0644));

    const auto started = std::chrono::steady_clock::now();
    tessaro::testing::ChildTestProcess child("RunModeChildProcess.RunsTheApplication", {{runModeChildVariable, "1"}});
    const std::optional<int> status = child.waitForExit(tessaro::testing::eventDeadline);
    const auto elapsed = std::chrono::steady_clock::now() - started;

    ASSERT_EQ(status, std::optional<int>(1)) << child.output();
    EXPECT_EQ(tessaro::testing::readFileContents(logs / "MorvaneMac.err.log"),
              "earlier run\n"
              "ipc connect failed (attempt 1/5)\n"
              "ipc connect failed (attempt 2/5)\n"
              "ipc connect failed (attempt 3/5)\n"
              "ipc connect failed (attempt 4/5)\n"
              "ipc connect failed (attempt 5/5)\n"
              "core unreachable after retries — exiting so the supervisor can relaunch\n");
    // A pause of 0.2 s follows every failed attempt, the fifth too.
    EXPECT_GE(elapsed, 1s);
    for (const char* name : {"MorvaneMac.log", "MorvaneMac.err.log"}) {
        EXPECT_EQ(permissionBits(logs / name), 0600u) << name;
    }
}

}  // namespace
}  // namespace morvane
