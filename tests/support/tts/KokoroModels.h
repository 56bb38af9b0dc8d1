#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Synthetic Kokoro models ("kokoro_21_5s.mlmodelc", "kokoro_21_15s.mlmodelc") with the inputs the
// synthesizer feeds: "input_ids" and "attention_mask" int32 [1, T], "ref_s" float32 [1, D],
// "random_phases" float32 (declared or not) and, when declared, "source_noise" float16
// [1, N, 9] (N = 120000 or 360000). Outputs:
//  "pred_dur"  float32 [1, T]: 1 at each position whose mask is 1 and id is not 0, else 0;
//  "audio"     float32 [1, frames × 600 + padding], frames the sum of "pred_dur": a tone whose
//              amplitude is ref_s[0] and whose frequency is 100 Hz times the first such id
//              (kokoroToneSample), so tests read the voice, the chunk and the trimming back.
namespace tessaro::testing::tts {

enum class KokoroOutput {
    tone,            // as above
    constant,        // "audio" holds ref_s[0] everywhere
    ramp,            // a sawtooth of one frame's period from -ref_s[0] up: cheap, for benchmarks
    noAudio,         // only "pred_dur"
    failPrediction,  // every prediction fails with "synthetic Kokoro failure"
};

struct KokoroModelOptions {
    int64_t tokenLength = 20;
    int64_t referenceWidth = 8;
    // The declared shape of "random_phases"; nothing leaves the input undeclared.
    std::optional<std::vector<int64_t>> randomPhasesShape = std::vector<int64_t>{1, 9};
    bool declaresSourceNoise = false;
    KokoroOutput output = KokoroOutput::tone;
    int64_t paddingSamples = 1200;
    // The "pred_dur" value at each counted position (the audio's length does not change with
    // it); nothing leaves "pred_dur" out of the output.
    std::optional<double> durationValue = 1.0;
    bool record = false;  // calls and their inputs go to the synthetic backend's call log
};

struct KokoroModelSetOptions {
    KokoroModelOptions fiveSecond;
    KokoroModelOptions fifteenSecond = longModel();
    bool writeFiveSecond = true;
    bool writeFifteenSecond = true;

    static KokoroModelOptions longModel() {
        KokoroModelOptions options;
        options.tokenLength = 40;
        return options;
    }
};

inline constexpr double kokoroToneStepHz = 100.0;

// Sample n of the tone for the amplitude and the first id.
float kokoroToneSample(float amplitude, int32_t firstId, int64_t n);

// Writes the bundles into the folder, replacing what is there.
void writeKokoroModels(const std::filesystem::path& folder, const KokoroModelSetOptions& options = {});

// The model names the synthetic backend records calls under.
inline constexpr const char* kokoroFiveSecondModel = "kokoro_21_5s";
inline constexpr const char* kokoroFifteenSecondModel = "kokoro_21_15s";

}  // namespace tessaro::testing::tts
