// Chunks per second of the end-of-utterance recognizer on the trivial synthetic models, per chunk
// size, one thread: log-mel front end, encoder cache hand-over and greedy decoding. The baseline
// runs the log-mel front end alone on the same chunk, the part a caller cannot skip; the
// difference is what the recognizer adds around it. "model s/chunk" is the synthetic models' own
// share.
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/audio/AudioFormat.h"
#include "speech/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.h"
#include "speech/Shared/AudioMelSpectrogram.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/audio/AudioFixtures.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/streaming/EouBundles.h"

namespace {

using tessaro::StreamingChunkSize;

StreamingChunkSize benchChunkSize(int64_t index) {
    return static_cast<StreamingChunkSize::Case>(index);
}

void BM_EouRecognizerChunks(benchmark::State& state) {
    const StreamingChunkSize size = benchChunkSize(state.range(0));
    tessaro::testing::TemporaryHome home;
    // A token on every frame's first step keeps the decoder busy at its cap.
    std::vector<tessaro::testing::eou::JointScriptEntry> script;
    for (int64_t chunk = 0; chunk < 256; ++chunk) {
        for (int64_t frame = 0; frame < size.validOutputLen(); ++frame) script.push_back({chunk, frame, {frame}});
    }
    tessaro::testing::eou::writeEouModelFolder(home.root() / "models",
                                               {.chunkSize = size, .script = script, .record = false});
    tessaro::StreamingEouAsrManager manager({}, size, 1280, false);
    manager.loadModelsFrom(home.root() / "models");
    const auto format = platform::audio::AudioFormat::standard(16000, 1).value();
    const auto shift = tessaro::testing::makePCMBuffer(
        format, {tessaro::testing::noiseSignal(static_cast<size_t>(size.shiftSamples()), 3)});
    const auto overlap = tessaro::testing::makePCMBuffer(
        format, {std::vector<float>(static_cast<size_t>(size.chunkSamples() - size.shiftSamples()), 0.0f)});
    manager.appendAudio(overlap);
    const double modelSecondsBefore = tessaro::testing::SyntheticBackend::secondsInModels();
    int64_t chunks = 0;
    for (auto _ : state) {
        manager.appendAudio(shift);
        manager.processBufferedAudio();
        ++chunks;
        if (chunks % 256 == 0) {
            state.PauseTiming();
            manager.reset();
            manager.appendAudio(overlap);
            state.ResumeTiming();
        }
    }
    state.counters["chunks/s"] = benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kIsRate);
    state.counters["model s/chunk"] =
        (tessaro::testing::SyntheticBackend::secondsInModels() - modelSecondsBefore) / static_cast<double>(chunks);
    state.SetLabel(manager.displayName());
}
BENCHMARK(BM_EouRecognizerChunks)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_EouLogMelOnlyChunks(benchmark::State& state) {
    const StreamingChunkSize size = benchChunkSize(state.range(0));
    tessaro::AudioMelSpectrogram mel;
    const std::vector<float> chunk = tessaro::testing::noiseSignal(static_cast<size_t>(size.chunkSamples()), 7);
    for (auto _ : state) benchmark::DoNotOptimize(mel.computeFlat(chunk, 0.0f));
    state.counters["chunks/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EouLogMelOnlyChunks)
    ->Name("BM_EouRecognizerChunks/vs:logMelOnly")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
