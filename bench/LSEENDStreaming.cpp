// Streaming LS-EEND diarization of tones at 16 kHz, fed in pieces of 100 ms and finalized, with the
// synthetic model (width 4), at a real bundle's geometry and at the costliest geometries the
// metadata checks accept: the spectrogram at its bound with the smallest hop and with the largest
// FFT, 1000 model steps a second, and feature windows at their bound. "audio s/s" is seconds of
// audio per second of wall time, all of it; "diarizer audio s/s" leaves out the time in the model.
// The comparison of the costliest spectrogram is the spectrogram alone of a geometry accepted
// before the work per second was bounded (hop 1, window 16384): what such a bundle used to cost.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "speech/Diarizer/LS-EEND/LSEENDDiarizer.h"
#include "speech/Diarizer/LS-EEND/LSEENDMetadata.h"
#include "speech/Shared/AudioMelSpectrogram.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/diarizer/LSEENDModels.h"
#include "tests/support/ml/SyntheticBackend.h"

namespace {

namespace lseend = tessaro::testing::lseend;
using tessaro::LSEENDMetadata;

constexpr int64_t lseendBenchRate = 16000;

struct LSEENDBenchGeometry {
    int64_t hopLength;
    int64_t winLength;
    int64_t chunkSize;
    int64_t subsampling;
    int64_t contextSize;
    double audioSeconds;  // enough for a steady figure without minutes per round
};

// 0: a real bundle's; 1: the spectrogram's bound, hop 1 (16000 × (256 + 23) = 4.5 M elements a
// second; window 512 would exceed it); 2: its bound with the largest FFT, 2^20 every 2001
// samples (8.4 M); 3: 1000 steps a second of one frame; 4: 1000 windows of 363 frames of 23 bands
// a second (8.3 M).
LSEENDBenchGeometry lseendBenchGeometry(int64_t index) {
    switch (index) {
        case 0: return {160, 400, 10, 10, 7, 60.0};
        case 1: return {1, 256, 10, 10, 7, 2.0};
        case 2: return {2001, 1 << 20, 1, 1, 0, 2.0};
        case 3: return {16, 32, 1, 1, 0, 10.0};
        default: return {16, 32, 1, 1, 181, 10.0};
    }
}

LSEENDMetadata lseendBenchMetadata(const LSEENDBenchGeometry& g) {
    LSEENDMetadata m = lseend::tinyMetadata();
    m.sampleRate = lseendBenchRate;
    m.nMels = 23;
    m.hopLength = g.hopLength;
    m.winLength = g.winLength;
    m.chunkSize = g.chunkSize;
    m.subsampling = g.subsampling;
    m.contextSize = g.contextSize;
    m.convDelay = std::min<int64_t>(1, g.chunkSize - 1);
    m.frameDurationSeconds = static_cast<float>(g.hopLength * g.subsampling) / static_cast<float>(lseendBenchRate);
    return m;
}

std::vector<float> lseendBenchAudio(double seconds) {
    return lseend::toneSequence({{lseend::lowToneHz, seconds / 2}, {lseend::highToneHz, seconds / 2}},
                                static_cast<double>(lseendBenchRate));
}

double lseendNowSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void BM_LSEENDStreaming(benchmark::State& state) {
    const LSEENDBenchGeometry geometry = lseendBenchGeometry(state.range(0));
    const LSEENDMetadata metadata = lseendBenchMetadata(geometry);
    metadata.validate();
    tessaro::testing::TemporaryHome home;
    lseend::LSEENDModelOptions options;
    options.metadata = metadata;
    const auto model = lseend::loadLSEENDModel(home.root(), options);
    const std::vector<float> audio = lseendBenchAudio(geometry.audioSeconds);
    const std::span<const float> samples(audio);
    const size_t pieceSamples = lseendBenchRate / 10;
    const double modelsBefore = tessaro::testing::SyntheticBackend::secondsInModels();
    const double start = lseendNowSeconds();
    for (auto _ : state) {
        tessaro::LSEENDDiarizer diarizer(model, std::nullopt);
        for (size_t offset = 0; offset < samples.size(); offset += pieceSamples) {
            diarizer.process(samples.subspan(offset, std::min(pieceSamples, samples.size() - offset)), std::nullopt);
        }
        diarizer.finalizeSession();
        benchmark::DoNotOptimize(diarizer.numFramesProcessed());
    }
    const double wallSeconds = lseendNowSeconds() - start;
    const double modelSeconds = tessaro::testing::SyntheticBackend::secondsInModels() - modelsBefore;
    const double audioSeconds = geometry.audioSeconds * static_cast<double>(state.iterations());
    state.counters["audio s/s"] = audioSeconds / wallSeconds;
    state.counters["diarizer audio s/s"] = audioSeconds / (wallSeconds - modelSeconds);
}
BENCHMARK(BM_LSEENDStreaming)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The spectrogram alone of 2 s at hop 1 and window 16384, taken in pieces of a second with their
// context as the feature provider would: its share of what such a bundle cost for the same audio.
void BM_LSEENDStreaming_vs_hop1Window16384(benchmark::State& state) {
    constexpr int nFFT = 16384;
    constexpr int nMels = 23;
    tessaro::AudioMelSpectrogram mel(lseendBenchRate, nMels, nFFT, 1, nFFT, 0.0f, 1, 1e-10f,
                                     tessaro::AudioMelSpectrogram::LogFloorMode::clamped, true);
    const double seconds = lseendBenchGeometry(1).audioSeconds;
    std::vector<float> audio(nFFT / 2, 0.0f);
    const std::vector<float> tones = lseendBenchAudio(seconds);
    audio.insert(audio.end(), tones.begin(), tones.end());
    audio.resize(audio.size() + nFFT / 2, 0.0f);
    const size_t secondSamples = lseendBenchRate;
    const double start = lseendNowSeconds();
    for (auto _ : state) {
        for (size_t offset = 0; offset + nFFT <= audio.size(); offset += secondSamples) {
            const size_t count = std::min(secondSamples + nFFT - 1, audio.size() - offset);
            benchmark::DoNotOptimize(mel.computeFlatTransposed(std::span<const float>(audio).subspan(offset, count),
                                                               0.0f,
                                                               tessaro::AudioMelSpectrogram::PaddingMode::prePadded,
                                                               std::nullopt));
        }
    }
    state.counters["audio s/s"] = seconds * static_cast<double>(state.iterations()) / (lseendNowSeconds() - start);
}

}  // namespace

// Beside the smallest-hop geometry at the spectrogram's bound (argument 1), as its comparison.
BENCHMARK(BM_LSEENDStreaming_vs_hop1Window16384)
    ->Name("BM_LSEENDStreaming/vs:hop1Window16384/1")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
