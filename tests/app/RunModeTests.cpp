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
#include "tests/support/app/FakeCoreServer.h"
#include "tests/support/desktop/XDisplayProbe.h"
#include "tests/support/desktop/XTestClient.h"
#include "tests/support/desktop/XvfbServer.h"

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

// The shipped executable, as a supervisor would start it (words after "run" are ignored), on a display of its own with a fake
// core; the microphone's server and the model service are out of reach.
TEST(RunMode, UnderAnXServerItShowsTheOrbBindsItsKeysAndEndsWhenTheCoreCloses) {
    tessaro::testing::TemporaryHome home;
    tessaro::testing::XvfbServer display;
    std::filesystem::create_directories(AppPaths::supportDirectory());
    tessaro::testing::FakeCoreServer core(AppPaths::coreSocketPath());
    core.setResponder(tessaro::testing::FakeCoreServer::answeringHello(false, false));
    const auto errorLog = AppPaths::logsDirectory() / "MorvaneMac.err.log";
    const auto logHas = [&](const std::string& line) {
        return tessaro::testing::waitUntil([&] {
            return std::filesystem::exists(errorLog) &&
                   tessaro::testing::readFileContents(errorLog).find(line + "\n") != std::string::npos;
        });
    };

    tessaro::testing::ChildTestProcess app(std::filesystem::path(MORVANE_BINARY), {"run", "ignored"},
                                           {{"DISPLAY", display.displayName()},
                                            {"REGISTRY_URL", "http://127.0.0.1:9"},
                                            {"PULSE_SERVER", "unix:" + (home.root() / "no-audio-server").string()},
                                            {"DBUS_SESSION_BUS_ADDRESS", ""},
                                            {"XDG_RUNTIME_DIR", home.temporary().string()}});
    ASSERT_TRUE(logHas("morvane-mac running — hold Right-Option to dictate; ⌃⌥V to paste saved dictation; ⌃⌥Z "
                       "to undo a learned word."))
        << app.output();
    const auto hello = core.connection(0).waitForMessage(0, tessaro::testing::eventDeadline);
    EXPECT_EQ(hello.value("type", ""), "Hello");
    EXPECT_EQ(hello.value("sidecar_version", ""), "0.1.0");
    const std::string log = tessaro::testing::readFileContents(errorLog);
    EXPECT_EQ(log.find("failed to create push-to-talk event tap"), std::string::npos) << log;

    // The resting orb at the default anchor, bottom right of the 320 x 240 display: x = 320 - 48 - 128,
    // y = 18 above the bottom edge, that is 240 - 18 - 128 = 94 from the top in X11's coordinates.
    EXPECT_NE(log.find("overlay idle: origin=(144.0, 18.0) size=(128.0x128.0) pinned=nil screen="), std::string::npos)
        << log;
    tessaro::testing::XDisplayProbe probe(display.displayName());
    EXPECT_TRUE(tessaro::testing::waitUntil([&] {
        for (const auto& window : probe.topLevelWindows()) {
            if (window.isMapped && window.isOverrideRedirect && window.x == 144 && window.y == 94 &&
                window.width == 128 && window.height == 128)
                return true;
        }
        return false;
    }));

    // The push-to-talk tap is bound: a press reaches the capture, which has no server to record from.
    tessaro::testing::XTestClient user(display.displayName());
    user.pressKey("Alt_R");
    EXPECT_TRUE(logHas("ptt firePress"));
    EXPECT_TRUE(logHas("capture start failed: capture: could not reach the audio server: Connection refused"));
    user.releaseKey("Alt_R");
    EXPECT_TRUE(logHas("capture too short for transcription")) << tessaro::testing::readFileContents(errorLog);

    core.connection(0).close();
    EXPECT_EQ(app.waitForExit(tessaro::testing::eventDeadline), std::optional<int>(0)) << app.output();
    EXPECT_TRUE(logHas("ipc reader loop ended"));
}

}  // namespace
}  // namespace morvane
