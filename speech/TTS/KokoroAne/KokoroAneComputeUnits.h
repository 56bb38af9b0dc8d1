#pragma once

#include "platform/ml/ModelConfiguration.h"
#include "speech/TTS/KokoroAne/KokoroAneStage.h"
#include "speech/TTS/TtsComputeUnitPreset.h"

namespace tessaro {

// The compute units each stage model is loaded with. A plain value.
struct KokoroAneComputeUnits {
    using Units = platform::ml::ComputeUnits;

    Units albert = Units::cpuAndNeuralEngine;
    Units postAlbert = Units::cpuAndNeuralEngine;
    Units alignment = Units::cpuAndNeuralEngine;
    Units prosody = Units::all;
    Units noise = Units::all;
    Units vocoder = Units::cpuAndNeuralEngine;
    Units tail = Units::all;

    KokoroAneComputeUnits() = default;
    KokoroAneComputeUnits(Units albert, Units postAlbert, Units alignment, Units prosody, Units noise, Units vocoder,
                          Units tail);
    // The preset of the same name.
    explicit KokoroAneComputeUnits(TtsComputeUnitPreset preset);

    // `default` is a keyword: the default preset is defaultUnits().
    static KokoroAneComputeUnits defaultUnits();
    static KokoroAneComputeUnits allAne();
    static KokoroAneComputeUnits cpuAndGpu();
    static KokoroAneComputeUnits cpuOnly();

    // The field of the stage.
    Units units(KokoroAneStage stage) const;

    bool operator==(const KokoroAneComputeUnits&) const = default;
};

}  // namespace tessaro
