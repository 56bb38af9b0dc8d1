// The offline diarizer's clustering, whose cost grows with the recording's length: agglomerative
// clustering and VBx on 1,000 and 5,000 scripted embeddings (about 1.5 and 7 hours of speech at
// one embedding every five seconds), in embeddings per second, with the process's peak resident
// memory after each run. In the same run, what a user would write instead: the plain closest-pair
// merge loop over a full distance matrix (1,000 embeddings only: it is cubic), and VBx's two
// matrix products per iteration as plain loops beside the BLAS calls.

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "platform/dsp/MatrixDouble.h"
#include "speech/Diarizer/Offline/Clustering/AHCClustering.h"
#include "speech/Diarizer/Offline/Clustering/VBxClustering.h"
#include "speech/Shared/SystemInfo.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/diarizer/NaiveCentroidLinkage.h"
#include "tests/support/diarizer/SyntheticPldaRho.h"

namespace {

using Rows = std::vector<std::vector<double>>;

constexpr size_t embeddingSize = 256;
constexpr size_t featureSize = 128;
constexpr int speakerCount = 12;

// Embeddings of a dozen speakers: a random unit direction per speaker plus noise, each embedding
// from one speaker in turns of a few embeddings, as a conversation gives them.
Rows scriptedEmbeddings(size_t count) {
    std::mt19937 generator(20240611);
    std::normal_distribution<double> normal(0.0, 1.0);
    Rows speakers(speakerCount, std::vector<double>(embeddingSize));
    for (auto& speaker : speakers) {
        double norm = 0;
        for (auto& value : speaker) {
            value = normal(generator);
            norm += value * value;
        }
        for (auto& value : speaker) value /= std::sqrt(norm);
    }
    Rows embeddings(count, std::vector<double>(embeddingSize));
    std::uniform_int_distribution<int> pickSpeaker(0, speakerCount - 1);
    int speaker = 0;
    for (size_t i = 0; i < count; ++i) {
        if (i % 4 == 0) speaker = pickSpeaker(generator);
        for (size_t d = 0; d < embeddingSize; ++d) {
            embeddings[i][d] = speakers[static_cast<size_t>(speaker)][d] + 0.02 * normal(generator);
        }
    }
    return embeddings;
}

// What the synthetic PLDA model gives: the first 128 values.
Rows featuresOf(const Rows& embeddings) {
    Rows features;
    features.reserve(embeddings.size());
    for (const auto& embedding : embeddings) features.emplace_back(embedding.begin(), embedding.begin() + featureSize);
    return features;
}

platform::system::Signposter diarizationSignposter() {
    return platform::system::Signposter("com.tessaro.diarization", platform::system::Signposter::pointsOfInterest);
}

void reportRate(benchmark::State& state, size_t count) {
    state.counters["embeddings/s"] =
        benchmark::Counter(static_cast<double>(count * state.iterations()), benchmark::Counter::kIsRate);
    if (auto peak = tessaro::SystemInfo::peakResidentMemoryBytes()) {
        state.counters["peak MB"] = static_cast<double>(*peak) / (1024.0 * 1024.0);
    }
}

void BM_AgglomerativeClustering(benchmark::State& state) {
    const auto count = static_cast<size_t>(state.range(0));
    const Rows embeddings = scriptedEmbeddings(count);
    const tessaro::AHCClustering clustering(tessaro::AppLogger("OfflineAHC"), diarizationSignposter());
    for (auto _ : state) {
        auto clusters = clustering.cluster(embeddings, 0.6);
        benchmark::DoNotOptimize(clusters.data());
    }
    reportRate(state, count);
}
BENCHMARK(BM_AgglomerativeClustering)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

// The plain alternative: normalise, then merge the closest pair of a full distance matrix.
void BM_NaiveClosestPairLinkage(benchmark::State& state) {
    const auto count = static_cast<size_t>(state.range(0));
    const Rows embeddings = scriptedEmbeddings(count);
    std::vector<double> points;
    for (const auto& embedding : embeddings) {
        double norm = 0;
        for (const double value : embedding) norm += value * value;
        for (const double value : embedding) points.push_back(value / std::sqrt(norm));
    }
    for (auto _ : state) {
        auto linkage = tessaro::testing::naiveCentroidLinkage(points, count, embeddingSize);
        benchmark::DoNotOptimize(linkage.data());
    }
    reportRate(state, count);
}
BENCHMARK(BM_NaiveClosestPairLinkage)
    ->Name("BM_AgglomerativeClustering/vs:naiveClosestPairLinkage")
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond);

void BM_VBxRefinement(benchmark::State& state) {
    const auto count = static_cast<size_t>(state.range(0));
    const Rows embeddings = scriptedEmbeddings(count);
    const Rows features = featuresOf(embeddings);
    const auto initialClusters =
        tessaro::AHCClustering(tessaro::AppLogger("OfflineAHC"), diarizationSignposter()).cluster(embeddings, 0.6);
    tessaro::testing::TemporaryHome home;
    const auto rho = tessaro::testing::SyntheticPldaRho::load(home.root());
    const tessaro::VBxClustering vbx(tessaro::OfflineDiarizerConfig::defaultConfig(),
                                     tessaro::PLDATransform(rho.model(), std::vector<double>(featureSize, 1.0)),
                                     tessaro::AppLogger("OfflineVBx"), diarizationSignposter());
    int64_t clusters = 0;
    for (auto _ : state) {
        const auto output = vbx.refine(features, initialClusters);
        clusters = output.numClusters;
        benchmark::DoNotOptimize(output.gamma.data());
    }
    reportRate(state, count);
    state.counters["warm-start clusters"] = static_cast<double>(clusters);
}
BENCHMARK(BM_VBxRefinement)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

// One iteration's products, γᵀρ (S x D) and ρ αᵀ (T x S), for T embeddings and S speakers.
struct IterationProducts {
    explicit IterationProducts(size_t frames, size_t speakers)
        : T(frames), S(speakers), gamma(T * S, 1.0 / static_cast<double>(S)), rho(T * featureSize), alpha(S * featureSize),
          weighted(S * featureSize), projection(T * S) {
        std::mt19937 generator(7);
        std::normal_distribution<double> normal(0.0, 1.0);
        for (auto& value : rho) value = normal(generator);
        for (auto& value : alpha) value = normal(generator);
    }
    size_t T, S;
    std::vector<double> gamma, rho, alpha, weighted, projection;
};

void BM_VBxProductsBlas(benchmark::State& state) {
    IterationProducts p(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
    using platform::dsp::Transpose;
    for (auto _ : state) {
        platform::dsp::gemm(p.gamma.data(), Transpose::transposed, p.rho.data(), Transpose::none, p.weighted.data(), p.S,
                            featureSize, p.T);
        platform::dsp::gemm(p.rho.data(), Transpose::none, p.alpha.data(), Transpose::transposed, p.projection.data(), p.T,
                            p.S, featureSize);
        benchmark::DoNotOptimize(p.projection.data());
    }
    reportRate(state, p.T);
}

void BM_VBxProductsPlainLoops(benchmark::State& state) {
    IterationProducts p(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
    for (auto _ : state) {
        for (size_t s = 0; s < p.S; ++s) {
            for (size_t d = 0; d < featureSize; ++d) {
                double sum = 0;
                for (size_t t = 0; t < p.T; ++t) sum += p.gamma[t * p.S + s] * p.rho[t * featureSize + d];
                p.weighted[s * featureSize + d] = sum;
            }
        }
        for (size_t t = 0; t < p.T; ++t) {
            for (size_t s = 0; s < p.S; ++s) {
                double sum = 0;
                for (size_t d = 0; d < featureSize; ++d) sum += p.rho[t * featureSize + d] * p.alpha[s * featureSize + d];
                p.projection[t * p.S + s] = sum;
            }
        }
        benchmark::DoNotOptimize(p.projection.data());
    }
    reportRate(state, p.T);
}
BENCHMARK(BM_VBxProductsBlas)->Args({1000, 40})->Args({5000, 40})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VBxProductsPlainLoops)
    ->Name("BM_VBxProductsBlas/vs:plainLoops")
    ->Args({1000, 40})
    ->Args({5000, 40})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
