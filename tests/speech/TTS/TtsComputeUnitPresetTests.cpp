#include "speech/TTS/TtsComputeUnitPreset.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tessaro {
namespace {

using Preset = TtsComputeUnitPreset;
using platform::ml::ComputeUnits;

TEST(TtsComputeUnitPreset, CasesSpellingsAndUnits) {
    const struct {
        Preset preset;
        std::string rawValue, cliValue;
        std::optional<ComputeUnits> units;
    } presets[] = {
        {Preset::defaultPreset, "default", "default", std::nullopt},
        {Preset::allAne, "allAne", "all-ane", ComputeUnits::cpuAndNeuralEngine},
        {Preset::cpuAndGpu, "cpuAndGpu", "cpu-and-gpu", ComputeUnits::cpuAndGPU},
        {Preset::cpuOnly, "cpuOnly", "cpu-only", ComputeUnits::cpuOnly},
    };
    ASSERT_EQ(Preset::allCases().size(), std::size(presets));
    for (size_t i = 0; i < std::size(presets); ++i) {
        const auto& p = presets[i];
        EXPECT_EQ(Preset::allCases()[i], p.preset);
        EXPECT_EQ(p.preset.rawValue(), p.rawValue);
        EXPECT_EQ(Preset::fromRawValue(p.rawValue), p.preset);
        EXPECT_EQ(p.preset.cliValue(), p.cliValue);
        EXPECT_EQ(Preset::fromCliValue(p.preset.cliValue()), p.preset);
        EXPECT_EQ(p.preset.uniformUnits(), p.units);
    }
    EXPECT_EQ(Preset::fromRawValue("Default"), std::nullopt);
}

TEST(TtsComputeUnitPreset, CommandLineSpellings) {
    const struct {
        std::string text;
        std::optional<Preset> preset;
    } spellings[] = {
        {"default", Preset::defaultPreset}, {"DEFAULT", Preset::defaultPreset},
        {"all-ane", Preset::allAne},        {"ane", Preset::allAne},
        {"neural-engine", Preset::allAne},  {"NEURAL-ENGINE", Preset::allAne},
        {"Ane", Preset::allAne},            {"cpu-and-gpu", Preset::cpuAndGpu},
        {"cpuandgpu", Preset::cpuAndGpu},   {"GPU", Preset::cpuAndGpu},
        {"cpuAndGpu", Preset::cpuAndGpu},   {"cpu-only", Preset::cpuOnly},
        {"cpu", Preset::cpuOnly},           {"cpuOnly", Preset::cpuOnly},
        {"allAne", std::nullopt},           {" cpu", std::nullopt},
        {"cpu ", std::nullopt},             {"", std::nullopt},
        {"all_ane", std::nullopt},
    };
    for (const auto& s : spellings) EXPECT_EQ(Preset::fromCliValue(s.text), s.preset) << "\"" << s.text << "\"";
}

}  // namespace
}  // namespace tessaro
