/*
 * Checks how the host summary line is assembled and that it is logged only once. FixedFacts
 * answers the host-fact queries with fixed values, so the summary's formatting and its chip and
 * translation fallbacks can be checked exactly; the other two tests read the real machine and the
 * shared reporter.
 */
#include "speech/Shared/SystemInfo.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system/HostFacts.h"
#include "tests/support/LogCapture.h"

namespace tessaro {
namespace {

// Answers only the three named queries from its optional fields and returns nullopt for any other
// name; the remaining facts are fixed, giving cores=6/12 and 32 GB of memory.
struct FixedFacts : platform::system::HostFactProvider {
    std::optional<std::string> brand, model;
    std::optional<int32_t> translated;
    std::string operatingSystemName() const override { return "Linux"; }
    std::string operatingSystemVersionText() const override { return "Version 6.1.0 (Build #1 SMP)"; }
    std::optional<std::string> textValue(const std::string& name) const override {
        if (name == "machdep.cpu.brand_string") return brand;
        if (name == "hw.model") return model;
        return std::nullopt;
    }
    std::optional<int32_t> int32Value(const std::string& name) const override {
        return name == "sysctl.proc_translated" ? translated : std::nullopt;
    }
    int activeProcessorCount() const override { return 6; }
    int processorCount() const override { return 12; }
    // 32 shifted left by 30 is 32 × 2^30 bytes, which the summary prints as "mem=32 GB".
    uint64_t physicalMemoryBytes() const override { return 32ULL << 30; }
};

TEST(SystemInfo, SummaryJoinsFactsWithChipFallbacks) {
    // The arch field follows SystemInfo::isAppleSilicon, which FixedFacts does not supply.
    const std::string arch = SystemInfo::isAppleSilicon ? "arm64" : "x86_64";
    struct Case {
        std::optional<std::string> brand, model;
        std::optional<int32_t> translated;
        std::string chip, rosetta;
    };
    // The chip is the brand string when present, otherwise the model, otherwise "UnknownChip"; a
    // translated value of 1 prints rosetta=true, while 0 or no value prints false.
    const Case cases[] = {
        {"Example CPU 9000", "Board", 1, "Example CPU 9000", "true"},
        {std::nullopt, "Board", 0, "Board", "false"},
        {std::nullopt, std::nullopt, std::nullopt, "UnknownChip", "false"},
    };
    for (const auto& c : cases) {
        FixedFacts facts;
        facts.brand = c.brand;
        facts.model = c.model;
        facts.translated = c.translated;
        EXPECT_EQ(SystemInfo::summary(facts), "Linux Version 6.1.0 (Build #1 SMP), arch=" + arch + ", chip=" + c.chip +
                                                  ", cores=6/12, mem=32 GB, rosetta=" + c.rosetta);
    }
}

TEST(SystemInfo, MachineSummaryAndMemoryFiguresAreAvailable) {
    // The summary with no argument reads the real host; rfind from position 0 tests for a prefix.
    EXPECT_EQ(SystemInfo::summary().rfind("Linux Version ", 0), 0u);
    EXPECT_NE(SystemInfo::summary().find("rosetta=false"), std::string::npos);
    const auto resident = SystemInfo::currentResidentMemoryBytes();
    const auto peak = SystemInfo::peakResidentMemoryBytes();
    ASSERT_TRUE(resident && peak);
    EXPECT_GT(*resident, 0u);
    // Peak resident memory cannot be below the current figure, since the current one has been
    // reached at least once.
    EXPECT_GE(*peak, *resident);
}

TEST(SystemInfo, ConcurrentLogOnceWritesOneHostLine) {
    testing::LogCapture capture;
    // The shared reporter keeps its once-only state across tests, so it is cleared first for the
    // count below to start from zero.
    SystemInfoReporter::shared().resetForTesting();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([i] { SystemInfo::logOnce(AppLogger("Loader" + std::to_string(i))); });
    }
    for (auto& thread : threads) thread.join();
    // A call after all threads have logged must also be suppressed, so the once-only state does
    // not reset after the first line.
    SystemInfo::logOnce(AppLogger("Late"));
    const auto lines = capture.entriesContaining("Host environment: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].type, platform::system::LogType::info);
    EXPECT_EQ(lines[0].message, "Host environment: " + SystemInfo::summary());
    // The line is expected only as a captured log entry; standard error stays empty.
    EXPECT_EQ(capture.standardErrorText(), "");
}

}  // namespace
}  // namespace tessaro
