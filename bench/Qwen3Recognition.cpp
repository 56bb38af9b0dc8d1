// The Qwen3 front end and the generation loop's own per-step work.
// - Log-mel of 30 s of audio in frames per second, against the plain loop a user would write:
//   a direct 400-point DFT per frame and the filterbank product, without the matrix library.
// - One decode step's own cost outside the model (widening an embedding row, the rotary rows,
//   the 151936-value maximum), against std::max_element over the logits for the maximum.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

#include "platform/dsp/VectorMath.h"
#include "speech/ASR/Qwen3/EmbeddingWeights.h"
#include "speech/ASR/Qwen3/Qwen3RoPE.h"
#include "speech/ASR/Qwen3/WhisperMelSpectrogram.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/audio/AudioFixtures.h"
#include "tests/support/qwen3/Qwen3Bundles.h"

namespace {

// 30 seconds of 16 kHz audio: 480,000 samples.
constexpr size_t qwen3BenchSamples = 30 * 16000;

// Built on the first call and kept, so both mel benchmarks read the same noise samples (seed 7).
const std::vector<float>& qwen3BenchSignal() {
    static const std::vector<float> samples = tessaro::testing::noiseSignal(qwen3BenchSamples, 7);
    return samples;
}

// Google Benchmark divides a kIsRate counter by the measured time, so frames per iteration times
// iterations becomes frames per second.
void setFrameRate(benchmark::State& state, size_t framesPerIteration) {
    state.counters["frames/s"] = benchmark::Counter(
        static_cast<double>(framesPerIteration) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void whisperMelThirtySeconds(benchmark::State& state) {
    tessaro::WhisperMelSpectrogram mel;
    for (auto _ : state) {
        auto rows = mel.compute(qwen3BenchSignal());
        benchmark::DoNotOptimize(rows.data());
    }
    // With a 160-sample hop, 480,000 / 160 gives 3000 frames per iteration.
    setFrameRate(state, qwen3BenchSamples / 160);
}
// Timed by the CPU time of the whole process, so work done on other threads is counted too.
BENCHMARK(whisperMelThirtySeconds)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The same frames as plain loops over the same tables (log and normalisation left out: they are
// the same in both).
void plainDftMelThirtySeconds(benchmark::State& state) {
    tessaro::WhisperMelSpectrogram reference;
    const auto& filterbank = reference.melFilterbankFlat();
    // 201 bins are the 400 / 2 + 1 non-negative frequencies of a real 400-point DFT; each table is
    // 201 rows of 400 values.
    std::vector<float> window(400), cosTable(201 * 400), sinTable(201 * 400);
    // A periodic Hann window: it divides by 400, not 399, and 6.283185 is 2π.
    for (int n = 0; n < 400; ++n) window[static_cast<size_t>(n)] = 0.5f * (1.0f - std::cos(6.283185f * n / 400.0f));
    for (int k = 0; k < 201; ++k) {
        for (int n = 0; n < 400; ++n) {
            // -0.015707964 is -2π / 400, so the angle is -2πkn/400; for example, k = 1 and n = 100
            // give -π/2.
            const float angle = -0.015707964f * static_cast<float>(k) * static_cast<float>(n);
            cosTable[static_cast<size_t>(k * 400 + n)] = std::cos(angle);
            sinTable[static_cast<size_t>(k * 400 + n)] = std::sin(angle);
        }
    }
    const auto& audio = qwen3BenchSignal();
    const size_t frames = audio.size() / 160;
    std::vector<float> frame(400), power(201), out(128 * frames);
    for (auto _ : state) {
        for (size_t t = 0; t < frames; ++t) {
            // Frames near the end run past the audio and are zero-padded: t = 2999 starts at
            // 479,840, so only 160 real samples remain and the other 240 are zero.
            for (size_t n = 0; n < 400; ++n) frame[n] = t * 160 + n < audio.size() ? audio[t * 160 + n] * window[n] : 0.0f;
            for (size_t k = 0; k < 201; ++k) {
                float re = 0, im = 0;
                for (size_t n = 0; n < 400; ++n) {
                    re += cosTable[k * 400 + n] * frame[n];
                    im += sinTable[k * 400 + n] * frame[n];
                }
                // The squared magnitude of bin k, which the filterbank then weights.
                power[k] = re * re + im * im;
            }
            for (size_t m = 0; m < 128; ++m) {
                float sum = 0;
                // The filterbank is flat and row-major, 128 mel rows of 201 weights; out is
                // mel-major, with frame t in column t of each row.
                for (size_t k = 0; k < 201; ++k) sum += filterbank[m * 201 + k] * power[k];
                out[m * frames + t] = sum;
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    setFrameRate(state, frames);
}
BENCHMARK(plainDftMelThirtySeconds)
    ->Name("whisperMelThirtySeconds/vs:plainDftLoop")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

struct Qwen3StepFixture {
    Qwen3StepFixture() {
        tessaro::testing::qwen3::writeQwen3EmbeddingTable(tablePath, tessaro::testing::qwen3::EmbeddingTableShape::valid);
        weights = std::make_unique<tessaro::EmbeddingWeights>(tablePath);
        // Since 7919 and 1000 share no factor, the values run through every step of 0.000 to 0.999
        // once per 1000 indices, so the maximum appears about 152 times.
        for (size_t i = 0; i < logits.size(); ++i) logits[i] = static_cast<float>((i * 7919) % 1000) / 1000.0f;
    }
    tessaro::testing::TemporaryHome home;
    // This uses home.root(), so home must stay declared above it; members are built in declaration
    // order.
    std::filesystem::path tablePath = home.root() / "table.bin";
    std::unique_ptr<tessaro::EmbeddingWeights> weights;
    tessaro::Qwen3RoPE rope;
    std::vector<float> logits = std::vector<float>(151936);
    std::vector<float> hidden = std::vector<float>(1024), cosRow = std::vector<float>(128),
                       sinRow = std::vector<float>(128);
};

void generationStepOwnCost(benchmark::State& state, bool plainMaximum) {
    // Built before the loop, so writing and loading the table are not timed.
    Qwen3StepFixture fixture;
    int64_t position = 40;
    for (auto _ : state) {
        fixture.weights->fillEmbedding(tessaro::testing::qwen3::helloId, fixture.hidden.data());
        fixture.rope.fill(position, fixture.cosRow.data(), fixture.sinRow.data());
        // Positions cycle from 40 to 500 and then wrap back to 40, so each step fills a different
        // rotary row.
        position = position == 500 ? 40 : position + 1;
        size_t best = 0;
        if (plainMaximum) {
            best = static_cast<size_t>(std::max_element(fixture.logits.begin(), fixture.logits.end()) - fixture.logits.begin());
        } else {
            best = platform::dsp::maxWithIndex(fixture.logits.data(), fixture.logits.size()).index;
        }
        benchmark::DoNotOptimize(best);
        benchmark::DoNotOptimize(fixture.hidden.data());
    }
    // One decode step per iteration, so the rate is steps per second.
    state.counters["steps/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(generationStepOwnCost, ownMaximum, false)
    ->Name("generationStepOwnCost")
    ->Unit(benchmark::kMicrosecond);
// Same body as the line above; only the maximum routine differs.
BENCHMARK_CAPTURE(generationStepOwnCost, stdMaxElement, true)
    ->Name("generationStepOwnCost/vs:stdMaxElement")
    ->Unit(benchmark::kMicrosecond);

}  // namespace
