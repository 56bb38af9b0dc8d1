/*
 * Keeps one table row per preset, holding its raw value, its accepted command-line spellings and
 * its compute units. Every conversion reads that table. Parsing scans the rows in order, while the
 * accessors index a row by the case's numeric value. That indexing depends on the rows being
 * listed in enum order, defaultPreset first.
 */
#include "speech/TTS/TtsComputeUnitPreset.h"

#include <array>
#include <vector>

#include "platform/text/CaseMapping.h"

namespace tessaro {

namespace {

using PresetCase = TtsComputeUnitPreset::Case;
using platform::ml::ComputeUnits;

struct PresetRow {
    PresetCase preset;
    const char* rawValue;
    std::vector<const char*> spellings;  // the first is the canonical one
    // No value means each model stage keeps its own compute units.
    std::optional<ComputeUnits> units;
};

const std::array<PresetRow, 4>& presetRows() {
    // Row order must match Case: presetRowOf() indexes by enum value, so cpuOnly (3) reads the
    // fourth row.
    static const std::array<PresetRow, 4> rows{{
        {PresetCase::defaultPreset, "default", {"default"}, std::nullopt},
        {PresetCase::allAne, "allAne", {"all-ane", "ane", "neural-engine"}, ComputeUnits::cpuAndNeuralEngine},
        {PresetCase::cpuAndGpu, "cpuAndGpu", {"cpu-and-gpu", "cpuandgpu", "gpu"}, ComputeUnits::cpuAndGPU},
        {PresetCase::cpuOnly, "cpuOnly", {"cpu-only", "cpu", "cpuonly"}, ComputeUnits::cpuOnly},
    }};
    return rows;
}

constexpr std::array<TtsComputeUnitPreset, 4> allPresets{PresetCase::defaultPreset, PresetCase::allAne, PresetCase::cpuAndGpu, PresetCase::cpuOnly};

const PresetRow& presetRowOf(PresetCase preset) { return presetRows()[static_cast<size_t>(preset)]; }

}  // namespace

std::optional<TtsComputeUnitPreset> TtsComputeUnitPreset::fromRawValue(std::string_view rawValue) {
    for (const auto& row : presetRows()) {
        // The comparison is exact and case-sensitive, so "allane" or "AllAne" gives nothing here.
        if (rawValue == row.rawValue) return TtsComputeUnitPreset(row.preset);
    }
    return std::nullopt;
}

std::optional<TtsComputeUnitPreset> TtsComputeUnitPreset::fromCliValue(std::string_view cliValue) {
    // Input is lower-cased but not trimmed: "GPU" becomes "gpu" and finds cpuAndGpu, while " gpu"
    // matches nothing.
    const std::string lowered = platform::text::lowercased(cliValue);
    for (const auto& row : presetRows()) {
        for (const char* spelling : row.spellings) {
            // No spelling appears in two rows, so the scan order cannot change which preset is
            // found.
            if (lowered == spelling) return TtsComputeUnitPreset(row.preset);
        }
    }
    return std::nullopt;
}

std::span<const TtsComputeUnitPreset> TtsComputeUnitPreset::allCases() { return allPresets; }

std::string TtsComputeUnitPreset::rawValue() const { return presetRowOf(case_).rawValue; }

// The first spelling of each row is its canonical one, such as "all-ane" for allAne.
std::string TtsComputeUnitPreset::cliValue() const { return presetRowOf(case_).spellings.front(); }

// Only the default row holds no units.
std::optional<platform::ml::ComputeUnits> TtsComputeUnitPreset::uniformUnits() const { return presetRowOf(case_).units; }

}  // namespace tessaro
