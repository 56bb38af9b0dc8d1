#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// Facts about the machine, behind an interface so the host summary can be tested with any facts.
namespace platform::system {

class HostFactProvider {
public:
    virtual ~HostFactProvider() = default;
    virtual std::string operatingSystemName() const = 0;           // "Linux"
    virtual std::string operatingSystemVersionText() const = 0;    // "Version 6.1.0 (Build #1 SMP ...)"
    // Named text values as the other platform names them: "machdep.cpu.brand_string", "hw.model".
    virtual std::optional<std::string> textValue(const std::string& name) const = 0;
    // Named 32-bit values: "sysctl.proc_translated".
    virtual std::optional<int32_t> int32Value(const std::string& name) const = 0;
    virtual int activeProcessorCount() const = 0;
    virtual int processorCount() const = 0;
    virtual uint64_t physicalMemoryBytes() const = 0;
};

// The facts of this Linux machine, read from uname, /proc and /sys.
std::shared_ptr<const HostFactProvider> linuxHostFacts();

// Resident and peak resident memory of a process, from /proc/<pid>/status.
std::optional<uint64_t> residentMemoryBytes(int processId);
std::optional<uint64_t> peakResidentMemoryBytes(int processId);

}  // namespace platform::system
