// Chunks per second of the Nemotron recognizer at the default geometry (1120 ms chunks, 128 mel
// bins, 1.7-million-value channel cache) on trivial synthetic models, one thread. The baseline
// makes the same model calls by hand with inputs made once, the least a caller must do; the
// difference is what the recognizer adds: buffering, the mel carry-over, frame slicing, the state
// hand-over and the transcript. "caches passed on" is the share of chunks whose encoder got the
// previous chunk's cache arrays themselves, not copies. "model s/chunk" is the models' own share.
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/ml/Model.h"
#include "platform/ml/MultiArray.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.h"
#include "speech/ModelNames.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/audio/AudioFixtures.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/streaming/NemotronBundles.h"

namespace {

namespace nemotron = tessaro::testing::nemotron;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

constexpr int64_t benchEncodedFrames = 14;  // 1120 ms at the encoder's 80 ms per frame
constexpr int64_t benchChunksPerStream = 256;

// A token on every frame's first step: two decoder and joint calls per frame.
nemotron::NemotronBundleOptions benchBundle() {
    nemotron::NemotronBundleOptions options{.encodedFrames = benchEncodedFrames, .advanceCaches = false, .record = false};
    for (int64_t chunk = 0; chunk < benchChunksPerStream; ++chunk) {
        for (int64_t frame = 0; frame < benchEncodedFrames; ++frame) options.script.push_back({chunk, frame, {frame}});
    }
    return options;
}

void BM_NemotronRecognizerChunks(benchmark::State& state) {
    tessaro::testing::TemporaryHome home;
    nemotron::writeNemotronModelFolder(home.root() / "models", benchBundle());
    tessaro::StreamingNemotronAsrManager manager({}, std::nullopt);
    manager.loadModelsFrom(home.root() / "models");
    const auto chunk = nemotron::nemotronMonoBuffer(static_cast<size_t>(manager.config().chunkSamples()));
    const double modelSecondsBefore = tessaro::testing::SyntheticBackend::secondsInModels();
    const int64_t passedOnBefore = nemotron::cachesPassedOn();
    int64_t chunks = 0;
    for (auto _ : state) {
        manager.appendAudio(chunk);
        manager.processBufferedAudio();
        ++chunks;
        if (chunks % benchChunksPerStream == 0) {
            state.PauseTiming();
            manager.reset();
            state.ResumeTiming();
        }
    }
    state.counters["chunks/s"] = benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kIsRate);
    state.counters["model s/chunk"] =
        (tessaro::testing::SyntheticBackend::secondsInModels() - modelSecondsBefore) / static_cast<double>(chunks);
    // The first chunk of each stream starts from fresh caches.
    const int64_t streams = (chunks + benchChunksPerStream - 1) / benchChunksPerStream;
    state.counters["caches passed on"] =
        static_cast<double>(nemotron::cachesPassedOn() - passedOnBefore) / static_cast<double>(chunks - streams);
    state.SetLabel(manager.displayName());
}
BENCHMARK(BM_NemotronRecognizerChunks)->Unit(benchmark::kMicrosecond);

MultiArray benchArray(std::vector<int64_t> shape, MultiArrayDataType type = MultiArrayDataType::float32) {
    MultiArray array(std::move(shape), type);
    array.fill(0);
    return array;
}

void BM_NemotronHandMadeModelCalls(benchmark::State& state) {
    namespace names = tessaro::ModelNames::NemotronStreaming;
    tessaro::testing::TemporaryHome home;
    const auto folder = home.root() / "models";
    nemotron::writeNemotronModelFolder(folder, benchBundle());
    const auto preprocessor = platform::ml::Model::load(folder / names::preprocessorFile);
    const auto encoder = platform::ml::Model::load(folder / names::encoderInt8File);
    const auto decoder = platform::ml::Model::load(folder / names::decoderFile);
    const auto joint = platform::ml::Model::load(folder / names::jointFile);
    const tessaro::NemotronStreamingConfig config;
    const DictionaryFeatureProvider audio{{"audio", benchArray({1, config.chunkSamples()})},
                                          {"audio_length", benchArray({1}, MultiArrayDataType::int32)}};
    const DictionaryFeatureProvider encoderInput{
        {"mel", benchArray({1, config.melFeatures, config.totalMelFrames})},
        {"mel_length", benchArray({1}, MultiArrayDataType::int32)},
        {"cache_channel", benchArray(config.cacheChannelShape)},
        {"cache_time", benchArray(config.cacheTimeShape)},
        {"cache_len", benchArray({1}, MultiArrayDataType::int32)}};
    const DictionaryFeatureProvider decoderInput{{"token", benchArray({1, 1}, MultiArrayDataType::int32)},
                                                 {"token_length", benchArray({1}, MultiArrayDataType::int32)},
                                                 {"h_in", benchArray({config.decoderLayers, 1, config.decoderHidden})},
                                                 {"c_in", benchArray({config.decoderLayers, 1, config.decoderHidden})}};
    const DictionaryFeatureProvider jointInput{{"encoder", benchArray({1, 3, 1})}, {"decoder", benchArray({1, 2, 1})}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(preprocessor.prediction(audio));
        benchmark::DoNotOptimize(encoder.prediction(encoderInput));
        for (int64_t step = 0; step < 2 * benchEncodedFrames; ++step) {
            benchmark::DoNotOptimize(decoder.prediction(decoderInput));
            benchmark::DoNotOptimize(joint.prediction(jointInput));
        }
    }
    state.counters["chunks/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NemotronHandMadeModelCalls)
    ->Name("BM_NemotronRecognizerChunks/vs:handMadeModelCalls")
    ->Unit(benchmark::kMicrosecond);

}  // namespace
