/*
 * Builds the per-stage compute-unit choices either from explicit arguments or from a preset. The
 * non-default presets give every stage the same unit. units() reads one stage's field.
 */
#include "speech/TTS/KokoroAne/KokoroAneComputeUnits.h"

namespace tessaro {

namespace {

// The order matches the constructor's parameters.
KokoroAneComputeUnits uniform(platform::ml::ComputeUnits units) {
    return {units, units, units, units, units, units, units};
}

}  // namespace

KokoroAneComputeUnits::KokoroAneComputeUnits(Units albert, Units postAlbert, Units alignment, Units prosody,
                                             Units noise, Units vocoder, Units tail)
    : albert(albert),
      postAlbert(postAlbert),
      alignment(alignment),
      prosody(prosody),
      noise(noise),
      vocoder(vocoder),
      tail(tail) {}

// Members start from their default initializers, so a kind outside these cases leaves the default
// units.
KokoroAneComputeUnits::KokoroAneComputeUnits(TtsComputeUnitPreset preset) {
    switch (preset.kind()) {
        case TtsComputeUnitPreset::defaultPreset: *this = defaultUnits(); break;
        case TtsComputeUnitPreset::allAne: *this = allAne(); break;
        case TtsComputeUnitPreset::cpuAndGpu: *this = cpuAndGpu(); break;
        case TtsComputeUnitPreset::cpuOnly: *this = cpuOnly(); break;
    }
}

// The per-stage values come from the member initializers in the header.
KokoroAneComputeUnits KokoroAneComputeUnits::defaultUnits() { return {}; }

KokoroAneComputeUnits KokoroAneComputeUnits::allAne() { return uniform(Units::cpuAndNeuralEngine); }

KokoroAneComputeUnits KokoroAneComputeUnits::cpuAndGpu() { return uniform(Units::cpuAndGPU); }

KokoroAneComputeUnits KokoroAneComputeUnits::cpuOnly() { return uniform(Units::cpuOnly); }

KokoroAneComputeUnits::Units KokoroAneComputeUnits::units(KokoroAneStage stage) const { return stageField(*this, stage); }

}  // namespace tessaro
