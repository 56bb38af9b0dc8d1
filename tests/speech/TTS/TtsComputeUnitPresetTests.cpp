/*
 * Checks that each compute-unit preset round-trips through its stored raw spelling and its
 * command-line spelling, and maps to the expected uniform compute units. The command-line parser
 * accepts several aliases in any letter case, and the tests pin down which near-miss spellings it
 * rejects.
 */
#include "speech/TTS/TtsComputeUnitPreset.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tessaro {
namespace {

using UnitPreset = TtsComputeUnitPreset;
using platform::ml::ComputeUnits;

TEST(TtsComputeUnitPreset, CasesSpellingsAndUnits) {
    const struct {
        UnitPreset preset;
        std::string rawValue, cliValue;
        std::optional<ComputeUnits> units;
    } presets[] = {
        {UnitPreset::defaultPreset, "default", "default", std::nullopt},
        {UnitPreset::allAne, "allAne", "all-ane", ComputeUnits::cpuAndNeuralEngine},
        {UnitPreset::cpuAndGpu, "cpuAndGpu", "cpu-and-gpu", ComputeUnits::cpuAndGPU},
        {UnitPreset::cpuOnly, "cpuOnly", "cpu-only", ComputeUnits::cpuOnly},
    };
    // The table must list every case in the order of allCases(), so index i compares the same
    // preset on both sides.
    ASSERT_EQ(UnitPreset::allCases().size(), std::size(presets));
    for (size_t i = 0; i < std::size(presets); ++i) {
        const auto& p = presets[i];
        EXPECT_EQ(UnitPreset::allCases()[i], p.preset);
        EXPECT_EQ(p.preset.rawValue(), p.rawValue);
        EXPECT_EQ(UnitPreset::fromRawValue(p.rawValue), p.preset);
        EXPECT_EQ(p.preset.cliValue(), p.cliValue);
        EXPECT_EQ(UnitPreset::fromCliValue(p.preset.cliValue()), p.preset);
        // The default preset has no uniform units, so uniformUnits() returns nullopt for it.
        EXPECT_EQ(p.preset.uniformUnits(), p.units);
    }
    // Raw values match only in their exact case, unlike command-line values.
    EXPECT_EQ(UnitPreset::fromRawValue("Default"), std::nullopt);
}

TEST(TtsComputeUnitPreset, CommandLineSpellings) {
    const struct {
        std::string text;
        std::optional<UnitPreset> preset;
    } spellings[] = {
        {"default", UnitPreset::defaultPreset}, {"DEFAULT", UnitPreset::defaultPreset},
        {"all-ane", UnitPreset::allAne},        {"ane", UnitPreset::allAne},
        {"neural-engine", UnitPreset::allAne},  {"NEURAL-ENGINE", UnitPreset::allAne},
        {"Ane", UnitPreset::allAne},            {"cpu-and-gpu", UnitPreset::cpuAndGpu},
        {"cpuandgpu", UnitPreset::cpuAndGpu},   {"GPU", UnitPreset::cpuAndGpu},
        {"cpuAndGpu", UnitPreset::cpuAndGpu},   {"cpu-only", UnitPreset::cpuOnly},
        {"cpu", UnitPreset::cpuOnly},           {"cpuOnly", UnitPreset::cpuOnly},
        {"allAne", std::nullopt},           {" cpu", std::nullopt},
        {"cpu ", std::nullopt},             {"", std::nullopt},
        {"all_ane", std::nullopt},
    };
    // The raw spelling "allAne" is rejected, though "cpuAndGpu" and "cpuOnly" are accepted because
    // they differ from their hyphenated forms only in case and hyphens. Surrounding spaces,
    // underscores and the empty string are not trimmed or normalized.
    for (const auto& s : spellings) EXPECT_EQ(UnitPreset::fromCliValue(s.text), s.preset) << "\"" << s.text << "\"";
}

}  // namespace
}  // namespace tessaro
