// Cost of the TDT greedy decoder per encoder frame, with trivial synthetic prediction and joint
// networks. "overhead ns/frame" is the decoder's and the model runtime's own time per frame: the
// time spent inside the synthetic networks ("model ns/frame") is taken out of the whole
// ("ns/frame"). On a busy machine other processes stretch some windows; "best overhead ns/frame"
// is that of the window with the least, which they did not. "allocations/frame" counts every C++
// heap allocation, the networks' own included.
// jointPrediction times joint calls through the model runtime with a network that does nothing but
// hand back its output backings: the runtime's own time and allocations per call (one allocation
// is the network's: the list of outputs it returns).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>

#include "platform/ml/Model.h"
#include "platform/ml/ModelBackend.h"
#include "speech/ASR/Parakeet/ASRConstants.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ml/ModelBundleBuilder.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/parakeet/SyntheticTdtModels.h"

namespace {

std::atomic<int64_t> heapAllocations{0};

}  // namespace

// Every allocation of the program is counted; deletion is replaced alongside, so both ends of an
// allocation are the C library's.
__attribute__((noinline)) void* operator new(std::size_t sizeBytes) {
    heapAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(sizeBytes == 0 ? 1 : sizeBytes)) return memory;
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* memory) noexcept { std::free(memory); }
__attribute__((noinline)) void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using platform::ml::DictionaryFeatureProvider;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using tessaro::ASRConfig;
using tessaro::TdtConfig;
using tessaro::TdtDecoderState;
using tessaro::TdtDecoderV3;
using tessaro::testing::SyntheticBackend;
using tessaro::testing::TemporaryHome;

constexpr int64_t windowFrames = 188;  // one 15 s window
constexpr int blankId = 8192;

// Totals over measured stretches of work (a window, a batch of calls): wall-clock seconds, the
// part of them spent inside the synthetic networks, the least own time (wall-clock less networks)
// of any one stretch, and heap allocations.
struct OwnCost {
    double wallSeconds = 0;
    double modelSeconds = 0;
    double bestOwnSeconds = 1e9;
    int64_t allocations = 0;

    template <typename Work>
    void measure(Work work) {
        const double modelBefore = SyntheticBackend::secondsInModels();
        const int64_t allocationsBefore = heapAllocations.load();
        const auto start = std::chrono::steady_clock::now();
        work();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        allocations += heapAllocations.load() - allocationsBefore;
        const double model = SyntheticBackend::secondsInModels() - modelBefore;
        wallSeconds += wall;
        modelSeconds += model;
        bestOwnSeconds = std::min(bestOwnSeconds, wall - model);
    }
    double ownSeconds() const { return wallSeconds - modelSeconds; }
};

// tokenEvery = 0: blanks only (joint calls only); otherwise a token with duration bin 2 every
// tokenEvery frames and blanks between them. The encoder output is [1, H, T] with padded rows, the
// layout of the aligned arrays, so a frame's values lie a row apart.
void decodeWindow(benchmark::State& benchState, int64_t hiddenSize, int tokenEvery) {
    TemporaryHome home;
    const auto decoderModel = tessaro::testing::loadSyntheticTdtDecoder(home.root());
    tessaro::testing::SyntheticTdtJointOptions jointOptions;
    jointOptions.blankId = blankId;
    jointOptions.encoderHiddenSize = hiddenSize;
    const auto jointModel = tessaro::testing::loadSyntheticTdtJoint(home.root(), jointOptions);

    tessaro::testing::JointScript script(static_cast<size_t>(windowFrames));
    for (int64_t t = 0; tokenEvery > 0 && t < windowFrames; t += tokenEvery) {
        script[static_cast<size_t>(t)] = {{static_cast<int>(100 + t % 50), 2, 0.9f}};
    }
    const auto encoder = tessaro::testing::makeScriptedEncoderOutput(
        script, hiddenSize, tessaro::testing::EncoderLayout::hiddenMajor, true);
    TdtConfig tdt = TdtConfig::defaultConfig();
    tdt.maxTokensPerChunk = 1000;
    const ASRConfig config(16000, tdt, hiddenSize, 1, true, 480000);
    auto state = TdtDecoderState::make(2);

    size_t tokens = 0;
    OwnCost cost;
    for (auto _ : benchState) {
        state.reset();
        cost.measure([&] {
            TdtDecoderV3 decoder(config);
            const auto hypothesis = decoder.decodeWithTimings(encoder, windowFrames, windowFrames, decoderModel,
                                                              jointModel, state, 0, true, 0);
            tokens += hypothesis.ySequence.size();
            benchmark::DoNotOptimize(hypothesis.score);
        });
    }
    const auto frames = static_cast<int64_t>(benchState.iterations()) * windowFrames;
    benchState.SetItemsProcessed(frames);
    const double perFrame = 1e9 / static_cast<double>(std::max<int64_t>(frames, 1));
    benchState.counters["ns/frame"] = cost.wallSeconds * perFrame;
    benchState.counters["model ns/frame"] = cost.modelSeconds * perFrame;
    benchState.counters["overhead ns/frame"] = cost.ownSeconds() * perFrame;
    benchState.counters["best overhead ns/frame"] = cost.bestOwnSeconds * 1e9 / windowFrames;
    benchState.counters["allocations/frame"] = static_cast<double>(cost.allocations) * perFrame * 1e-9;
    benchState.counters["tokens/window"] =
        static_cast<double>(tokens) / static_cast<double>(std::max<int64_t>(1, benchState.iterations()));
}

void BM_TdtDecodeBlankWindow(benchmark::State& state) { decodeWindow(state, state.range(0), 0); }
void BM_TdtDecodeSpeechWindow(benchmark::State& state) { decodeWindow(state, state.range(0), 3); }

BENCHMARK(BM_TdtDecodeBlankWindow)->Arg(512)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TdtDecodeSpeechWindow)->Arg(512)->Arg(1024)->Unit(benchmark::kMicrosecond);

// A joint network that writes nothing and hands back its three backings.
class BackingsOnlyJoint final : public platform::ml::ModelEngine {
public:
    DictionaryFeatureProvider predict(const platform::ml::FeatureProvider&, const platform::ml::PredictionOptions& options,
                                      platform::ml::ModelEngineState*) const override {
        const auto& backings = options.outputBackings;
        return DictionaryFeatureProvider{{"token_id", backings.at("token_id")},
                                         {"token_prob", backings.at("token_prob")},
                                         {"duration", backings.at("duration")}};
    }
};

void jointPrediction(benchmark::State& benchState) {
    TemporaryHome home;
    auto& backend = SyntheticBackend::install();
    backend.registerKind("backings-only-joint", [](const platform::ml::ModelLoadRequest&) {
        return std::make_unique<BackingsOnlyJoint>();
    });
    const auto array = [](const char* name, MultiArrayDataType type, std::vector<int64_t> shape = {}) {
        return platform::ml::FeatureDescription::multiArray(name, type, std::move(shape));
    };
    constexpr int64_t hiddenSize = 1024;
    const auto f32 = MultiArrayDataType::float32;
    const auto i32 = MultiArrayDataType::int32;
    tessaro::testing::SyntheticModelDefinition definition;
    definition.kind = "backings-only-joint";
    definition.description.inputs = {array("encoder_step", f32, {1, hiddenSize, 1}),
                                     array("decoder_step", f32, {1, tessaro::ASRConstants::decoderHiddenSize, 1})};
    definition.description.outputs = {array("token_id", i32), array("token_prob", f32), array("duration", i32),
                                      array("top_k_ids", i32), array("top_k_logits", f32)};
    const auto joint = platform::ml::Model::load(
        tessaro::testing::writeSyntheticBundle(home.root(), "JointDecision.mlmodelc", definition));

    const DictionaryFeatureProvider input{
        {"encoder_step", MultiArray({1, hiddenSize, 1}, f32)},
        {"decoder_step", MultiArray({1, tessaro::ASRConstants::decoderHiddenSize, 1}, f32)}};
    platform::ml::PredictionOptions options;
    options.outputBackings = {{"token_id", MultiArray({1, 1, 1}, i32)},
                              {"token_prob", MultiArray({1, 1, 1}, f32)},
                              {"duration", MultiArray({1, 1, 1}, i32)}};

    // Calls in batches, so that the best batch shows the cost where no other process intervened.
    constexpr int batchCalls = 100;
    OwnCost cost;
    for (auto _ : benchState) {
        cost.measure([&] {
            for (int call = 0; call < batchCalls; ++call) {
                const auto output = joint.prediction(input, options);
                benchmark::DoNotOptimize(&output);
            }
        });
    }
    const auto calls = static_cast<double>(std::max<int64_t>(benchState.iterations(), 1)) * batchCalls;
    benchState.counters["runtime ns/call"] = cost.ownSeconds() * 1e9 / calls;
    benchState.counters["best runtime ns/call"] = cost.bestOwnSeconds * 1e9 / batchCalls;
    benchState.counters["allocations/call"] = static_cast<double>(cost.allocations) / calls;
    backend.unregisterKind("backings-only-joint");
}
BENCHMARK(jointPrediction)->Unit(benchmark::kMicrosecond);

}  // namespace
