/*
 * Tests how AppLogger sends messages to the system log and to standard error, under a fixed clock
 * and the UTC time zone. Every level produces exactly one system log entry of a mapped type. Only
 * warning, error and fault also write a line to standard error, made of time, level tag and
 * prefixed category. LogCapture collects both outputs for the assertions. The fixture installs the
 * test clock and removes it afterwards, so later tests see real time.
 */
#include "speech/Shared/AppLogger.h"

#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"

namespace tessaro {
namespace {

using platform::system::LogType;
using testing::LogCapture;

class AppLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With TZ set to UTC, the local time the logger prints equals the UTC instant. tzset makes
        // the C library reread TZ.
        tz_ = std::make_unique<testing::ScopedEnvironment>("TZ", "UTC");
        tzset();
        // 14:03:07.215 UTC on an arbitrary day.
        AppLogger::setClockForTesting([] {
            // Integer division then multiplication by 86400000 truncates to midnight UTC of that
            // day. Adding 50587215 ms then gives 14:03:07.215.
            return std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000000LL / 86400000 * 86400000 +
                                                                                   (14 * 3600 + 3 * 60 + 7) * 1000LL + 215));
        });
    }
    // Teardown reverses setup: it clears the clock override, restores TZ, then calls tzset again
    // so the old zone takes effect.
    void TearDown() override {
        AppLogger::setClockForTesting({});
        tz_.reset();
        tzset();
    }
    std::unique_ptr<testing::ScopedEnvironment> tz_;
};

TEST_F(AppLoggerTest, WarningWritesOneFormattedLineAndSystemLogEntry) {
    LogCapture capture;
    AppLogger("ASR").warning("Model missing");
    EXPECT_EQ(capture.standardErrorText(), "[14:03:07.215] [WARN] [Tessaro.ASR] Model missing\n");
    auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 1u);
    // A warning is recorded in the system log as the error type.
    EXPECT_EQ(entries[0].type, LogType::error);
    EXPECT_EQ(entries[0].category, "ASR");
    EXPECT_EQ(entries[0].message, "Model missing");
}

TEST_F(AppLoggerTest, LevelsMapToLogTypesAndOnlyHighLevelsReachStandardError) {
    struct Case {
        // A member-function pointer lets one loop drive every level through the same logger call.
        void (AppLogger::*call)(std::string_view) const;
        LogType type;
        const char* line;
    };
    const Case cases[] = {
        {&AppLogger::debug, LogType::debug, ""},
        {&AppLogger::info, LogType::info, ""},
        {&AppLogger::notice, LogType::defaultType, ""},
        {&AppLogger::warning, LogType::error, "[14:03:07.215] [WARN] [Tessaro.C] m\n"},
        {&AppLogger::error, LogType::error, "[14:03:07.215] [ERROR] [Tessaro.C] m\n"},
        {&AppLogger::fault, LogType::fault, "[14:03:07.215] [FAULT] [Tessaro.C] m\n"},
    };
    for (const auto& c : cases) {
        LogCapture capture;
        (AppLogger("C").*c.call)("m");
        EXPECT_EQ(capture.standardErrorText(), c.line);
        ASSERT_EQ(capture.entries().size(), 1u);
        EXPECT_EQ(capture.entries()[0].type, c.type);
    }
}

// The message is written verbatim, including any embedded line feed, followed by exactly one line
// feed. An empty message still produces a full prefix and line feed.
TEST_F(AppLoggerTest, EmbeddedLineFeedAndEmptyMessageKeepOneTrailingLineFeed) {
    LogCapture capture;
    AppLogger logger("X");
    logger.error("a\nb");
    logger.error("");
    EXPECT_EQ(capture.standardErrorText(),
              "[14:03:07.215] [ERROR] [Tessaro.X] a\nb\n[14:03:07.215] [ERROR] [Tessaro.X] \n");
}

// A logger takes the default subsystem when it is constructed, so changing the default later does
// not affect loggers that already exist.
TEST_F(AppLoggerTest, DefaultSubsystemAffectsOnlyLaterLoggers) {
    const auto original = AppLogger::defaultSubsystem();
    EXPECT_EQ(original, "com.tessarlab");
    AppLogger before("A");
    AppLogger::setDefaultSubsystem("com.example.other");
    AppLogger after("A");
    // The original default is restored before the assertions, so a failed check cannot leak the
    // changed default into other tests.
    AppLogger::setDefaultSubsystem(original);
    EXPECT_EQ(before.subsystem(), "com.tessarlab");
    EXPECT_EQ(after.subsystem(), "com.example.other");
    // An explicit first argument sets the subsystem and bypasses the default.
    EXPECT_EQ(AppLogger("s", "c").subsystem(), "s");
}

// Closing descriptor 2 makes the standard error write fail. The failure is reported on standard
// output, and the system log entry is still made.
TEST_F(AppLoggerTest, ClosedStandardErrorIsReportedOnStandardOutput) {
    LogCapture capture(LogCapture::Streams::standardErrorAndOutput);
    const int saved = dup(STDERR_FILENO);
    close(STDERR_FILENO);
    AppLogger("ASR").warning("lost");
    // The saved descriptor is restored before any assertion, so gtest's own output still reaches
    // standard error.
    dup2(saved, STDERR_FILENO);
    close(saved);
    EXPECT_EQ(capture.standardOutputText(),
              "Failed to write to stderr: The operation couldn\xE2\x80\x99t be completed. Bad file descriptor\n");
    EXPECT_EQ(capture.entries().size(), 1u);
}

// Raw values run from 0 for debug to 5 for fault. Anything outside that range, including -1 and 6,
// gives nullopt.
TEST(AppLoggerLevel, RawValues) {
    EXPECT_EQ(AppLogger::levelFromRawValue(0), AppLogger::Level::debug);
    EXPECT_EQ(AppLogger::levelFromRawValue(5), AppLogger::Level::fault);
    EXPECT_FALSE(AppLogger::levelFromRawValue(6));
    EXPECT_FALSE(AppLogger::levelFromRawValue(-1));
}

}  // namespace
}  // namespace tessaro
