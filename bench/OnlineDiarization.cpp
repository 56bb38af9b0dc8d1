// Online diarization of ten minutes of scripted audio with the synthetic segmentation and embedding
// models, against the plain loop a caller would write over the same two models (fresh inputs per
// chunk, one embedding run per local speaker that speaks, nearest known direction). The models
// are trivial next to real ones, so "package RTF" is the pipeline's own work per second of
// audio: wall time minus the time spent inside the models, divided by the audio's duration.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/ml/FeatureProvider.h"
#include "platform/ml/MultiArray.h"
#include "speech/Diarizer/Core/DiarizerManager.h"
#include "speech/Shared/SystemInfo.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/diarizer/OnlineDiarizerModels.h"
#include "tests/support/ml/SyntheticBackend.h"

namespace {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
namespace script = tessaro::testing::diarizer;

constexpr int64_t benchChunks = 60;  // ten minutes
// Each chunk counts as 10 s of audio, so the 60 chunks make the 600 s that every real-time factor
// below divides by.
constexpr double benchAudioSeconds = 10.0 * benchChunks;

// Three voices taking turns of about 3 s in changing local slots, silent across chunk borders.
const std::vector<float>& tenMinutesOfTurns() {
    // The samples are built on the first call and kept for the process, so both benchmarks share
    // them, and each builds them before its clock starts.
    static const std::vector<float> samples = [] {
        std::vector<float> audio(static_cast<size_t>(benchChunks * script::windowSamples), 0.0f);
        for (int64_t chunk = 0; chunk < benchChunks; ++chunk) {
            for (int64_t turn = 0; turn < 3; ++turn) {
                // Voice and slot rotate with the chunk. Chunk 0 gives voice 1 in slot 0, voice 2
                // in slot 1 and voice 3 in slot 2. Chunk 1 gives voices 2, 3, 1 in slots 2, 0, 1.
                const int voice = static_cast<int>((chunk + turn) % 3) + 1;
                const int slot = static_cast<int>((chunk * 2 + turn) % 3);
                // Turn 0 covers frames 10 to 180, turn 1 covers 200 to 370 and turn 2 covers 390
                // to 560, leaving 20-frame gaps between turns.
                script::setFrames(audio, chunk * script::windowSamples, 10 + turn * 190, 180 + turn * 190,
                                  script::frameLevel(slot, voice));
            }
        }
        return audio;
    }();
    return samples;
}

tessaro::DiarizerModels benchModels(const tessaro::testing::TemporaryHome& home) {
    return script::loadOnlineDiarizerModels(home.root() / "models", {.record = false}, {.record = false});
}

// Both times span every iteration, so each ratio divides by the iterations too. For example, 3
// iterations taking 1.2 s give an RTF of 1.2 / 1800, about 0.00067.
void reportRealTime(benchmark::State& state, double wallSeconds, double modelSeconds) {
    const double iterations = static_cast<double>(state.iterations());
    state.counters["RTF"] = wallSeconds / (benchAudioSeconds * iterations);
    state.counters["package RTF"] = (wallSeconds - modelSeconds) / (benchAudioSeconds * iterations);
    if (auto peak = tessaro::SystemInfo::peakResidentMemoryBytes()) {
        state.counters["peak resident MB"] = static_cast<double>(*peak) / (1024.0 * 1024.0);
    }
}

// Seconds since the steady clock's epoch; only the difference between two calls means anything.
double benchSecondsNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void plainModelLoop(benchmark::State& state) {
    tessaro::testing::TemporaryHome home;
    const auto models = benchModels(home);
    const auto& samples = tenMinutesOfTurns();
    const double modelsBefore = tessaro::testing::SyntheticBackend::secondsInModels();
    // The clock starts once, outside the loop, so the reported time includes every iteration's
    // work and the loop's own overhead.
    const double start = benchSecondsNow();
    for (auto _ : state) {
        // The known directions reset each iteration, so every pass discovers the speakers afresh.
        std::vector<std::vector<float>> known;
        for (int64_t chunk = 0; chunk < benchChunks; ++chunk) {
            MultiArray audio({1, 1, script::windowSamples}, MultiArrayDataType::float32);
            std::copy_n(samples.begin() + chunk * script::windowSamples, script::windowSamples, audio.data<float>());
            const auto segments = models.segmentationModel.prediction(platform::ml::DictionaryFeatureProvider{{"audio", audio}})
                                      .featureValue("segments")->multiArrayValue().value();
            for (int64_t slot = 0; slot < 3; ++slot) {
                MultiArray waveform({3, script::windowSamples}, MultiArrayDataType::float32);
                MultiArray mask({3, script::framesPerWindow}, MultiArrayDataType::float32);
                // Only the first of the three waveform rows gets the chunk's audio, and the mask
                // loop below sets row 0 only.
                std::copy_n(audio.data<float>(), script::windowSamples, waveform.data<float>());
                double active = 0;
                for (int64_t f = 0; f < script::framesPerWindow; ++f) {
                    const auto classes = {segments.value({0, f, 1}), segments.value({0, f, 2}), segments.value({0, f, 3})};
                    // The mask for frame f is the segmentation output's class slot+1: class 1 for
                    // slot 0, class 3 for slot 2.
                    const double alone = *(classes.begin() + slot);
                    mask.setValue({0, f}, alone);
                    active += alone;
                }
                // A slot whose summed mask is under 10 gets no embedding run. For example, 9
                // frames at 1.0 sum to 9 and are skipped.
                if (active < 10) continue;
                const auto output = models.embeddingModel.prediction(
                    platform::ml::DictionaryFeatureProvider{{"waveform", waveform}, {"mask", mask}});
                const auto embedding = output.featureValue("embedding")->multiArrayValue().value();
                std::vector<float> row(256);
                for (int64_t i = 0; i < 256; ++i) row[i] = static_cast<float>(embedding.value(i));
                // An embedding joins the known list only if its raw dot product with every known
                // direction is at most 0.5, so the first embedding always joins.
                const bool seen = std::any_of(known.begin(), known.end(), [&](const std::vector<float>& other) {
                    float dot = 0;
                    for (size_t i = 0; i < 256; ++i) dot += other[i] * row[i];
                    return dot > 0.5f;
                });
                if (!seen) known.push_back(row);
            }
        }
        benchmark::DoNotOptimize(known.size());
    }
    // The time spent in the models is taken as a difference, because the backend's counter
    // accumulates across the process.
    reportRealTime(state, benchSecondsNow() - start, tessaro::testing::SyntheticBackend::secondsInModels() - modelsBefore);
}
// The name files this loop as the comparison for diarizeTenMinutes.
BENCHMARK(plainModelLoop)->Name("diarizeTenMinutes/vs:plainModelLoop")->Unit(benchmark::kMillisecond)->UseRealTime();

void diarizeTenMinutes(benchmark::State& state) {
    tessaro::testing::TemporaryHome home;
    const auto models = benchModels(home);
    const auto& samples = tenMinutesOfTurns();
    size_t segments = 0;
    const double modelsBefore = tessaro::testing::SyntheticBackend::secondsInModels();
    const double start = benchSecondsNow();
    for (auto _ : state) {
        // A fresh manager per iteration starts without speakers from earlier runs, and its
        // initialization counts in the timed work.
        tessaro::DiarizerManager manager;
        manager.initialize(models);
        segments = manager.performCompleteDiarization(samples).segments.size();
        benchmark::DoNotOptimize(segments);
    }
    reportRealTime(state, benchSecondsNow() - start, tessaro::testing::SyntheticBackend::secondsInModels() - modelsBefore);
    // The segment count comes from the last iteration.
    state.counters["segments"] = static_cast<double>(segments);
}
BENCHMARK(diarizeTenMinutes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
