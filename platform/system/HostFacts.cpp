/*
 * Reads Linux host facts on demand from uname, sysconf, /proc and /sys behind the HostFactProvider
 * interface, through one shared LinuxHostFacts instance. Nothing is cached, so each call reads the
 * system again. Missing files or unparsable values come out as nullopt, while counts and sizes
 * fall back to fixed values.
 */
#include "platform/system/HostFacts.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace platform::system {

namespace {

std::optional<std::string> firstLineOf(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\n')) line.pop_back();
    if (line.empty()) return std::nullopt;
    return line;
}

std::optional<std::string> cpuBrand() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        // x86 names it "model name"; some ARM kernels only give "Model" or "Hardware".
        for (const char* key : {"model name", "Model", "Hardware"}) {
            // Case-sensitive prefix match in file order: a line "model\t\t: 158" matches no key,
            // while "model name\t: X" yields "X". The first matching line wins, not the first key.
            if (line.rfind(key, 0) == 0) {
                auto colon = line.find(':');
                if (colon == std::string::npos) continue;
                auto value = line.substr(colon + 1);
                // A value of only blanks becomes empty and the scan goes on.
                value.erase(0, value.find_first_not_of(" \t"));
                if (!value.empty()) return value;
            }
        }
    }
    return std::nullopt;
}

std::optional<uint64_t> statusFieldBytes(int processId, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(processId) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The colon is part of the prefix, so a field whose name merely starts with this one is
        // skipped.
        if (line.rfind(field + ":", 0) == 0) {
            std::istringstream values(line.substr(field.size() + 1));
            uint64_t kilobytes = 0;
            // The kernel gives these in kB: "VmRSS:\t  1234 kB" yields 1234 * 1024 = 1263616
            // bytes.
            if (values >> kilobytes) return kilobytes * 1024;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

class LinuxHostFacts final : public HostFactProvider {
public:
    std::string operatingSystemName() const override { return "Linux"; }

    std::string operatingSystemVersionText() const override {
        utsname names{};
        if (uname(&names) != 0) return "Version unknown";
        return std::string("Version ") + names.release + " (Build " + names.version + ")";
    }

    // Only these two names are answered; any other name yields nullopt.
    std::optional<std::string> textValue(const std::string& name) const override {
        if (name == "machdep.cpu.brand_string") return cpuBrand();
        if (name == "hw.model") return firstLineOf("/sys/devices/virtual/dmi/id/product_name");
        return std::nullopt;
    }

    // No binary translation layer is reported on Linux.
    std::optional<int32_t> int32Value(const std::string&) const override { return std::nullopt; }

    int activeProcessorCount() const override {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        // Never less than one, even when sysconf fails.
        return online > 0 ? static_cast<int>(online) : 1;
    }

    int processorCount() const override {
        const long configured = sysconf(_SC_NPROCESSORS_CONF);
        return configured > 0 ? static_cast<int>(configured) : activeProcessorCount();
    }

    uint64_t physicalMemoryBytes() const override {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long pageSize = sysconf(_SC_PAGESIZE);
        // 0 stands for unknown.
        if (pages <= 0 || pageSize <= 0) return 0;
        return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
    }
};

}  // namespace

std::shared_ptr<const HostFactProvider> linuxHostFacts() {
    // Function-local static: made once, with thread-safe initialization, and shared by every
    // caller.
    static const auto facts = std::make_shared<const LinuxHostFacts>();
    return facts;
}

std::optional<uint64_t> residentMemoryBytes(int processId) { return statusFieldBytes(processId, "VmRSS"); }

std::optional<uint64_t> peakResidentMemoryBytes(int processId) { return statusFieldBytes(processId, "VmHWM"); }

}  // namespace platform::system
