// The host's share of one Kokoro chain request for the Neural Engine: between stages every
// tensor is copied into the element type the next stage takes. These copy a tensor of the size a
// long request gives the vocoder (the argument: values in thousands; 2000 frames of 512 channels
// is 1024) from 32-bit floats to 16-bit ones and back, in values per second. The comparison is the
// element-by-element path the chain keeps for other element types.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "platform/ml/MultiArray.h"
#include "speech/TTS/KokoroAne/Pipeline/KokoroAneArrays.h"

namespace {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

MultiArray rampArray(int64_t count, MultiArrayDataType type) {
    MultiArray array({1, count}, type);
    for (int64_t i = 0; i < count; ++i) array.setValue(i, static_cast<double>(i % 2048) / 64.0 - 16.0);
    return array;
}

void reportValues(benchmark::State& state, int64_t count) {
    state.counters["values/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * count), benchmark::Counter::kIsRate);
}

void BM_KokoroAneCopyTo16(benchmark::State& state) {
    const int64_t count = state.range(0) * 1000;
    const MultiArray source = rampArray(count, MultiArrayDataType::float32);
    for (auto _ : state) {
        const MultiArray copy = tessaro::KokoroAneArrays::float16Array(source.shape(), source);
        benchmark::DoNotOptimize(copy.dataPointer());
    }
    reportValues(state, count);
}
BENCHMARK(BM_KokoroAneCopyTo16)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond);

void BM_KokoroAneCopyTo16_vs_elementwise(benchmark::State& state) {
    const int64_t count = state.range(0) * 1000;
    const MultiArray source = rampArray(count, MultiArrayDataType::float32);
    for (auto _ : state) {
        MultiArray copy(source.shape(), MultiArrayDataType::float16);
        tessaro::KokoroAneArrays::genericCopy(source, copy, count);
        benchmark::DoNotOptimize(copy.dataPointer());
    }
    reportValues(state, count);
}
BENCHMARK(BM_KokoroAneCopyTo16_vs_elementwise)->Name("BM_KokoroAneCopyTo16/vs:elementwise")->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond);

void BM_KokoroAneReadFloats(benchmark::State& state) {
    const int64_t count = state.range(0) * 1000;
    const MultiArray source = rampArray(count, MultiArrayDataType::float16);
    for (auto _ : state) {
        const std::vector<float> values = tessaro::KokoroAneArrays::readFloats(source);
        benchmark::DoNotOptimize(values.data());
    }
    reportValues(state, count);
}
BENCHMARK(BM_KokoroAneReadFloats)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond);

void BM_KokoroAneReadFloats_vs_elementwise(benchmark::State& state) {
    const int64_t count = state.range(0) * 1000;
    const MultiArray source = rampArray(count, MultiArrayDataType::float16);
    for (auto _ : state) {
        std::vector<float> values(static_cast<size_t>(count));
        for (int64_t i = 0; i < count; ++i) values[static_cast<size_t>(i)] = static_cast<float>(source.value(i));
        benchmark::DoNotOptimize(values.data());
    }
    reportValues(state, count);
}
BENCHMARK(BM_KokoroAneReadFloats_vs_elementwise)->Name("BM_KokoroAneReadFloats/vs:elementwise")->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace
