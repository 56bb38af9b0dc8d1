// The Magpie code sampler at the built-in sizes: a 768-wide decoder hidden state in, the 8 codes
// of one frame out (8 codebooks of 2024 codes, the local transformer run from scratch over 1 to 8
// positions per codebook), with the default options (temperature 0.6, top-k 80). Guidance runs
// the unconditional pass as well, about doubling the work. Random weights of a fixed seed;
// reported in frames per second.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "speech/TTS/Magpie/LocalTransformer/MagpieLocalSampler.h"
#include "tests/support/tts/MagpieFixtures.h"

namespace {

const tessaro::MagpieLocalSampler& benchmarkSampler() {
    static const tessaro::MagpieLocalSampler sampler = [] {
        const tessaro::MagpieModelConfig config;
        auto tables = std::make_shared<tessaro::MagpieLocalSampler::EmbeddingTables>();
        for (int c = 0; c < config.numCodebooks; ++c) {
            tables->push_back(tessaro::testing::magpieAudioEmbedding(config, c));
        }
        return tessaro::MagpieLocalSampler(
            tessaro::MagpieLocalTransformer(tessaro::testing::randomMagpieLocalTransformerWeights(config, 1)),
            std::move(tables));
    }();
    return sampler;
}

std::vector<float> hiddenState(uint32_t seed) {
    std::mt19937 generator(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> values(tessaro::MagpieConstants::dModel);
    for (float& v : values) v = normal(generator);
    return values;
}

void sampleFrames(benchmark::State& state, float cfgScale) {
    const auto& sampler = benchmarkSampler();
    const auto hidden = hiddenState(1);
    const auto uncond = hiddenState(2);
    auto options = tessaro::MagpieSynthesisOptions::defaultOptions();
    options.cfgScale = cfgScale;
    tessaro::MagpieSamplerRng rng(uint64_t{42});
    for (auto _ : state) {
        const auto codes = sampler.sample(hidden, uncond, false, options, rng);
        benchmark::DoNotOptimize(codes.data());
    }
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_MagpieLocalSample(benchmark::State& state) { sampleFrames(state, 1.0f); }
BENCHMARK(BM_MagpieLocalSample)->Unit(benchmark::kMillisecond);

void BM_MagpieLocalSampleGuided(benchmark::State& state) { sampleFrames(state, 2.5f); }
BENCHMARK(BM_MagpieLocalSampleGuided)->Unit(benchmark::kMillisecond);

}  // namespace
