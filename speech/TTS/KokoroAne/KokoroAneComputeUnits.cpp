#include "speech/TTS/KokoroAne/KokoroAneComputeUnits.h"

namespace tessaro {

namespace {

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

KokoroAneComputeUnits::KokoroAneComputeUnits(TtsComputeUnitPreset preset) {
    switch (preset.kind()) {
        case TtsComputeUnitPreset::defaultPreset: *this = defaultUnits(); break;
        case TtsComputeUnitPreset::allAne: *this = allAne(); break;
        case TtsComputeUnitPreset::cpuAndGpu: *this = cpuAndGpu(); break;
        case TtsComputeUnitPreset::cpuOnly: *this = cpuOnly(); break;
    }
}

KokoroAneComputeUnits KokoroAneComputeUnits::defaultUnits() { return {}; }

KokoroAneComputeUnits KokoroAneComputeUnits::allAne() { return uniform(Units::cpuAndNeuralEngine); }

KokoroAneComputeUnits KokoroAneComputeUnits::cpuAndGpu() { return uniform(Units::cpuAndGPU); }

KokoroAneComputeUnits KokoroAneComputeUnits::cpuOnly() { return uniform(Units::cpuOnly); }

KokoroAneComputeUnits::Units KokoroAneComputeUnits::units(KokoroAneStage stage) const {
    switch (stage.kind()) {
        case KokoroAneStage::albert: return albert;
        case KokoroAneStage::postAlbert: return postAlbert;
        case KokoroAneStage::alignment: return alignment;
        case KokoroAneStage::prosody: return prosody;
        case KokoroAneStage::noise: return noise;
        case KokoroAneStage::vocoder: return vocoder;
        case KokoroAneStage::tail: return tail;
    }
    return albert;
}

}  // namespace tessaro
