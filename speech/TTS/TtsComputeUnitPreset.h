#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/ml/ModelConfiguration.h"

namespace tessaro {

// Where the synthesis models run, as a user picks it on a command line. A plain value.
class TtsComputeUnitPreset {
public:
    // `default` is a keyword: that case is `defaultPreset`, its raw value still "default".
    enum class Case : uint8_t { defaultPreset, allAne, cpuAndGpu, cpuOnly };
    static constexpr Case defaultPreset = Case::defaultPreset;
    static constexpr Case allAne = Case::allAne;
    static constexpr Case cpuAndGpu = Case::cpuAndGpu;
    static constexpr Case cpuOnly = Case::cpuOnly;

    constexpr TtsComputeUnitPreset(Case value) : case_(value) {}  // NOLINT: a case is a value

    // "default", "allAne", "cpuAndGpu" or "cpuOnly" exactly, else nothing.
    static std::optional<TtsComputeUnitPreset> fromRawValue(std::string_view rawValue);
    // The whole text lower-cased (not trimmed) and looked up among the accepted spellings:
    // "default"; "all-ane", "ane", "neural-engine"; "cpu-and-gpu", "cpuandgpu", "gpu";
    // "cpu-only", "cpu", "cpuonly". Anything else gives nothing.
    static std::optional<TtsComputeUnitPreset> fromCliValue(std::string_view cliValue);
    static std::span<const TtsComputeUnitPreset> allCases();

    constexpr Case kind() const noexcept { return case_; }
    std::string rawValue() const;
    // The canonical command-line spelling: "default", "all-ane", "cpu-and-gpu", "cpu-only".
    std::string cliValue() const;
    // The compute units every model stage gets; nothing for the default preset, whose stages
    // keep their own.
    std::optional<platform::ml::ComputeUnits> uniformUnits() const;

    friend constexpr bool operator==(TtsComputeUnitPreset a, TtsComputeUnitPreset b) noexcept {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

}  // namespace tessaro
