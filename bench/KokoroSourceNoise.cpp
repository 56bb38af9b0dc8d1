// The Kokoro "source_noise" input of the 15-second model: [1, 360000, 9] half-precision values
// drawn uniformly from [-1, 1] from the system's secure random source, as the warm-up (and each
// chunk) makes them. Ours draws all values into one float buffer and converts them in one pass
// straight into the array's storage; the comparison draws the same floats and writes each one
// through the array's element access, the per-element road the one-pass conversion avoids.
// "values/s" counts noise values per CPU second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "platform/ml/Float16.h"
#include "platform/ml/MultiArray.h"
#include "platform/system/SecureRandom.h"

namespace {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

constexpr int64_t noiseFrames = 360000;  // 15 s at 24 kHz

void setValueRate(benchmark::State& state, const MultiArray& noise) {
    state.counters["values/s"] = benchmark::Counter(
        static_cast<double>(noise.count()) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void sourceNoise15s(benchmark::State& state) {
    MultiArray noise({1, noiseFrames, 9}, MultiArrayDataType::float16);
    for (auto _ : state) {
        platform::system::fillSecureUniformFloat16(noise.data<platform::ml::Float16>(),
                                                   static_cast<size_t>(noise.count()), -1.0f, 1.0f);
        benchmark::DoNotOptimize(noise.dataPointer());
    }
    setValueRate(state, noise);
}
BENCHMARK(sourceNoise15s)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void perElementSetValue(benchmark::State& state) {
    MultiArray noise({1, noiseFrames, 9}, MultiArrayDataType::float16);
    std::vector<float> drawn(static_cast<size_t>(noise.count()));
    for (auto _ : state) {
        platform::system::fillSecureUniform(drawn.data(), drawn.size(), -1.0f, 1.0f);
        for (size_t i = 0; i < drawn.size(); ++i) noise.setValue(static_cast<int64_t>(i), drawn[i]);
        benchmark::DoNotOptimize(noise.dataPointer());
    }
    setValueRate(state, noise);
}
BENCHMARK(perElementSetValue)
    ->Name("sourceNoise15s/vs:perElementSetValue")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

}  // namespace
