/*
 * Builds a one-line host description from a HostFactProvider and reads resident memory through the
 * current task port. A process-wide reporter guards the host log line with a flag set under its
 * mutex, which lets only one logIfNeeded call write the line until resetForTesting clears the
 * flag.
 */
#include "speech/Shared/SystemInfo.h"

#include "MachTaskSelfWrapper/MachTaskSelfWrapper.h"
#include "platform/foundation/TextFormat.h"
#include "platform/system/HostFacts.h"

namespace tessaro {

namespace {

#if defined(__aarch64__)
constexpr const char* builtArchitecture = "arm64";
#elif defined(__x86_64__)
constexpr const char* builtArchitecture = "x86_64";
#else
constexpr const char* builtArchitecture = "unknown";
#endif

}  // namespace

std::string SystemInfo::summary() { return summary(*platform::system::linuxHostFacts()); }

std::string SystemInfo::summary(const platform::system::HostFactProvider& facts) {
    // The brand string wins, hw.model is used only when it is absent, and "UnknownChip" when both
    // are; the hw.model lookup runs either way, since value_or's argument is evaluated first.
    std::string chip = facts.textValue("machdep.cpu.brand_string")
                           .value_or(facts.textValue("hw.model").value_or("UnknownChip"));
    const auto translated = facts.int32Value("sysctl.proc_translated");
    // A missing translation value counts as not translated.
    const bool rosetta = translated && *translated == 1;
    return facts.operatingSystemName() + " " + facts.operatingSystemVersionText() + ", arch=" + builtArchitecture +
           ", chip=" + chip + ", cores=" + std::to_string(facts.activeProcessorCount()) + "/" +
           std::to_string(facts.processorCount()) +
           ", mem=" + platform::foundation::formatByteCount(facts.physicalMemoryBytes()) +
           ", rosetta=" + (rosetta ? "true" : "false");
}

std::optional<uint64_t> SystemInfo::currentResidentMemoryBytes() {
    return platform::system::residentMemoryBytes(get_current_task_port());
}

std::optional<uint64_t> SystemInfo::peakResidentMemoryBytes() {
    return platform::system::peakResidentMemoryBytes(get_current_task_port());
}

void SystemInfo::logOnce(const AppLogger& logger) { SystemInfoReporter::shared().logIfNeeded(logger); }

SystemInfoReporter& SystemInfoReporter::shared() {
    // A function-local static is built on first use, with initialisation the language makes
    // thread-safe.
    static SystemInfoReporter reporter;
    return reporter;
}

void SystemInfoReporter::logIfNeeded(const AppLogger& logger) {
    {
        std::lock_guard lock(mutex_);
        // Checking and setting the flag in one locked step lets only the first caller through; the
        // flag stays set even if the logging below throws.
        if (didLog_) return;
        didLog_ = true;
    }
    // Logged outside the lock; the flag already makes this caller the only one.
    logger.info("Host environment: " + SystemInfo::summary());
}

void SystemInfoReporter::resetForTesting() {
    std::lock_guard lock(mutex_);
    didLog_ = false;
}

}  // namespace tessaro
