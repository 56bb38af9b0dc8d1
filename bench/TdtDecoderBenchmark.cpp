// Decoding throughput of the TDT greedy decoder in encoder frames per second, with trivial
// synthetic prediction and joint networks, so the figure is the decoder's own cost per frame
// (frame copies, projection copies, joint and decoder calls through the model runtime).

#include <benchmark/benchmark.h>

#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/parakeet/SyntheticTdtModels.h"

namespace {

using tessaro::ASRConfig;
using tessaro::TdtConfig;
using tessaro::TdtDecoderState;
using tessaro::TdtDecoderV3;
using namespace tessaro::testing;

constexpr int64_t windowFrames = 188;  // one 15 s window
constexpr int blankId = 8192;

// tokenEvery = 0: blanks only (joint calls only); otherwise a token with duration bin 2 every
// tokenEvery frames and blanks between them.
void decodeWindow(benchmark::State& benchState, int64_t hiddenSize, int tokenEvery) {
    TemporaryHome home;
    const auto decoderModel = loadSyntheticTdtDecoder(home.root());
    SyntheticTdtJointOptions jointOptions;
    jointOptions.blankId = blankId;
    jointOptions.encoderHiddenSize = hiddenSize;
    const auto jointModel = loadSyntheticTdtJoint(home.root(), jointOptions);

    JointScript script(static_cast<size_t>(windowFrames));
    for (int64_t t = 0; tokenEvery > 0 && t < windowFrames; t += tokenEvery) {
        script[static_cast<size_t>(t)] = {{static_cast<int>(100 + t % 50), 2, 0.9f}};
    }
    const auto encoder = makeScriptedEncoderOutput(script, hiddenSize, EncoderLayout::hiddenMajor, true);
    TdtConfig tdt = TdtConfig::defaultConfig();
    tdt.maxTokensPerChunk = 1000;
    const ASRConfig config(16000, tdt, hiddenSize, 1, true, 480000);
    auto state = TdtDecoderState::make(2);

    size_t tokens = 0;
    for (auto _ : benchState) {
        state.reset();
        TdtDecoderV3 decoder(config);
        const auto hypothesis = decoder.decodeWithTimings(encoder, windowFrames, windowFrames, decoderModel, jointModel,
                                                          state, 0, true, 0);
        tokens += hypothesis.ySequence.size();
        benchmark::DoNotOptimize(hypothesis.score);
    }
    benchState.SetItemsProcessed(static_cast<int64_t>(benchState.iterations()) * windowFrames);
    benchState.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(benchState.iterations() * windowFrames), benchmark::Counter::kIsRate);
    benchState.counters["tokens/window"] =
        static_cast<double>(tokens) / static_cast<double>(std::max<int64_t>(1, benchState.iterations()));
}

void BM_TdtDecodeBlankWindow(benchmark::State& state) { decodeWindow(state, state.range(0), 0); }
void BM_TdtDecodeSpeechWindow(benchmark::State& state) { decodeWindow(state, state.range(0), 3); }

BENCHMARK(BM_TdtDecodeBlankWindow)->Arg(512)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TdtDecodeSpeechWindow)->Arg(512)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace
