#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "speech/Shared/AppLogger.h"

namespace platform::system {
class HostFactProvider;
}

namespace tessaro {

// One-line description of the host, memory figures, and the once-per-process host log line.
struct SystemInfo {
#if defined(__aarch64__)
    static constexpr bool isAppleSilicon = true;
    static constexpr bool isIntelMac = false;
#else
    static constexpr bool isAppleSilicon = false;
    static constexpr bool isIntelMac = true;
#endif

    // "Linux Version … (Build …), arch=x86_64, chip=…, cores=8/8, mem=16 GB, rosetta=false".
    static std::string summary();
    static std::string summary(const platform::system::HostFactProvider& facts);

    static std::optional<uint64_t> currentResidentMemoryBytes();
    static std::optional<uint64_t> peakResidentMemoryBytes();

    // Logs "Host environment: " and the summary at info level through the first caller's logger
    // only; any thread may call.
    static void logOnce(const AppLogger& logger);
};

// The process-wide state behind logOnce.
class SystemInfoReporter {
public:
    static SystemInfoReporter& shared();
    void logIfNeeded(const AppLogger& logger);
    // Lets a test see the first line of a process again.
    void resetForTesting();

private:
    std::mutex mutex_;
    bool didLog_ = false;
};

}  // namespace tessaro
