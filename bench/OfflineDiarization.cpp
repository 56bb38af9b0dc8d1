// Offline diarization of ten minutes of scripted two-voice audio (a WAV file, 16 kHz) with the
// synthetic models: the whole run through the manager, with its real-time factor, its CPU time
// beside the time inside the models, the stage split from the run's timings and the peak
// resident memory. In the same run, what a user would otherwise write with
// the same components: segmentation of the whole recording first, then embedding extraction over
// the finished segmentation, one after the other instead of side by side.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <vector>

#include <sys/resource.h>

#include "speech/Diarizer/Offline/Core/OfflineDiarizerManager.h"
#include "speech/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.h"
#include "speech/Diarizer/Offline/Extraction/PLDATransform.h"
#include "speech/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.h"
#include "speech/Shared/AudioSourceFactory.h"
#include "speech/Shared/SystemInfo.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/audio/AudioFixtures.h"
#include "tests/support/diarizer/OfflineModels.h"
#include "tests/support/ml/SyntheticBackend.h"

namespace {

namespace offline = tessaro::testing::offline;

constexpr uint32_t benchSampleRate = 16000;
constexpr double benchAudioSeconds = 600.0;

// Every 10 s: voice A for 5 s, 0.5 s of silence, voice B for 4 s, 0.5 s of silence.
float scriptedLevelAt(uint64_t sample) {
    const double cycle = std::fmod(static_cast<double>(sample) / benchSampleRate, 10.0);
    if (cycle < 5.0) return 1.0f;
    if (cycle >= 5.5 && cycle < 9.5) return 2.0f;
    return 0.0f;
}

struct BenchFixture {
    tessaro::testing::TemporaryHome home;
    std::filesystem::path audioPath = home.root() / "recording.wav";
    tessaro::OfflineDiarizerModels models;

    BenchFixture() : models(loadModels(home.root() / "models")) {
        tessaro::testing::writeLongWavFile(audioPath, static_cast<uint64_t>(benchAudioSeconds * benchSampleRate),
                                           benchSampleRate, tessaro::testing::WavEncoding::float32,
                                           [](uint64_t offset, std::span<float> block) {
                                               for (size_t i = 0; i < block.size(); ++i) block[i] = scriptedLevelAt(offset + i);
                                           });
    }

    static tessaro::OfflineDiarizerModels loadModels(const std::filesystem::path& folder) {
        offline::OfflineModelSet set;
        for (auto* extras : {&set.segmentationExtras, &set.fbankExtras, &set.embeddingExtras}) extras->isRecorded = false;
        return offline::loadOfflineModelSet(folder, set, std::vector<double>(128, 1.0));
    }
};

BenchFixture& fixture() {
    static BenchFixture instance;
    return instance;
}

// CPU seconds of the whole process so far, all threads.
double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The run's CPU seconds (all threads) and the seconds spent inside the synthetic models (summed
// over threads, and wall time: on a busy machine a model's time includes waits for a core, so the
// two do not subtract). The package's own work is what the run costs beyond the models.
void reportCommon(benchmark::State& state, double wallSeconds, double cpuSeconds, double modelSeconds) {
    state.counters["RTFx"] = benchAudioSeconds / wallSeconds;
    state.counters["cpu s"] = cpuSeconds;
    state.counters["cpu RTF"] = cpuSeconds / benchAudioSeconds;
    state.counters["in models s"] = modelSeconds;
    if (auto peak = tessaro::SystemInfo::peakResidentMemoryBytes()) {
        state.counters["peak MB"] = static_cast<double>(*peak) / (1024.0 * 1024.0);
    }
}

void BM_OfflineDiarizationTenMinutes(benchmark::State& state) {
    auto& bench = fixture();
    tessaro::OfflineDiarizerManager manager;
    manager.initialize(bench.models);
    for (auto _ : state) {
        const double modelsBefore = tessaro::testing::SyntheticBackend::secondsInModels();
        const double cpuBefore = processCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        const auto result = manager.process(bench.audioPath);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double inModels = tessaro::testing::SyntheticBackend::secondsInModels() - modelsBefore;
        reportCommon(state, wall, processCpuSeconds() - cpuBefore, inModels);
        const auto& timings = *result.timings;
        state.counters["loading s"] = timings.audioLoadingSeconds();
        state.counters["segmentation s"] = timings.segmentationSeconds();
        state.counters["extraction s"] = timings.embeddingExtractionSeconds();
        state.counters["clustering s"] = timings.speakerClusteringSeconds();
        state.counters["post s"] = timings.postProcessingSeconds();
        state.counters["segments"] = static_cast<double>(result.segments.size());
    }
}

// The same two stages one after the other with the library's components.
void BM_SegmentationThenExtractionInSeries(benchmark::State& state) {
    auto& bench = fixture();
    const auto config = tessaro::OfflineDiarizerConfig::defaultConfig();
    for (auto _ : state) {
        const double modelsBefore = tessaro::testing::SyntheticBackend::secondsInModels();
        const double cpuBefore = processCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        auto converted = tessaro::AudioSourceFactory().makeDiskBackedSource(bench.audioPath, benchSampleRate);
        tessaro::OfflineSegmentationProcessor processor;
        const auto segmentation = processor.process(converted.source, bench.models.segmentationModel, config);
        tessaro::OfflineEmbeddingExtractor extractor(bench.models.fbankModel, bench.models.embeddingModel,
                                                     tessaro::PLDATransform(bench.models.pldaRhoModel, bench.models.pldaPsi),
                                                     config);
        auto [stream, continuation] = tessaro::OfflineEmbeddingExtractor::SegmentationStream::makeStream();
        for (int64_t i = 0; i < segmentation.numChunks; ++i) {
            const auto index = static_cast<size_t>(i);
            continuation.yield({i, segmentation.chunkOffsets[index], segmentation.frameDuration, {},
                                segmentation.speakerWeights[index]});
        }
        continuation.finish();
        const auto embeddings = extractor.extractEmbeddings(converted.source, std::move(stream));
        converted.source.cleanup();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        reportCommon(state, wall, processCpuSeconds() - cpuBefore,
                     tessaro::testing::SyntheticBackend::secondsInModels() - modelsBefore);
        state.counters["embeddings"] = static_cast<double>(embeddings.size());
    }
}

}  // namespace

BENCHMARK(BM_OfflineDiarizationTenMinutes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SegmentationThenExtractionInSeries)
    ->Name("BM_OfflineDiarizationTenMinutes/vs:segmentationThenExtractionInSeries")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
