// The Cohere front end and the decoding loop's own per-step work.
// - Log-mel of 35 s of audio in frames per second, against the plain loop a user would write on
//   the FFT library: the same window and filterbank, a dense filterbank product per frame and
//   the band normalisation. "peak resident MB" is the process's peak after the run.
// - One decoding of 108 steps of the synthetic decoder with 16-bit caches: the time outside the
//   model (the model's time taken off) per decoding, and per step ("own us/step"), for the
//   pipeline's loop, which hands each step's returned caches to the next untouched, and for a
//   plain loop that copies the sixteen caches into fresh input arrays each step.
#include <benchmark/benchmark.h>

#include <kiss_fftr.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "platform/dsp/VectorMath.h"
#include "platform/ml/FeatureProvider.h"
#include "platform/ml/MultiArray.h"
#include "speech/ASR/Cohere/CoherePipeline.h"
#include "speech/Shared/SystemInfo.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/audio/AudioFixtures.h"
#include "tests/support/cohere/CohereModels.h"
#include "tests/support/ml/MultiArrayTesting.h"
#include "tests/support/ml/SyntheticBackend.h"

namespace {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

// 560000 samples at 16 kHz are the 35 s named above.
constexpr size_t cohereBenchSamples = 560000;
// One frame per 160-sample hop plus one for the centred padding: 560000 / 160 + 1 = 3501 frames.
constexpr size_t cohereBenchFrames = cohereBenchSamples / 160 + 1;

// Built once per process with seed 7 and shared by both mel benchmarks, so they see the same
// input.
const std::vector<float>& cohereBenchSignal() {
    static const std::vector<float> samples = tessaro::testing::noiseSignal(cohereBenchSamples, 7);
    return samples;
}

// Divides by 1024², so the value is in mebibytes. It is reported only when the system gives a
// peak, and it covers the whole process, not one call.
void cohereReportPeakResident(benchmark::State& state) {
    if (auto peak = tessaro::SystemInfo::peakResidentMemoryBytes()) {
        state.counters["peak resident MB"] = static_cast<double>(*peak) / (1024.0 * 1024.0);
    }
}

// Frames per iteration times iterations, as a rate over the measured process CPU time.
void cohereSetFrameRate(benchmark::State& state) {
    state.counters["frames/s"] = benchmark::Counter(
        static_cast<double>(cohereBenchFrames) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The mel object and its tables are built outside the loop, so only compute is timed.
void cohereMelThirtyFiveSeconds(benchmark::State& state) {
    const tessaro::CohereMelSpectrogram mel(tessaro::testing::cohere::cohereTestMelConfig());
    for (auto _ : state) {
        auto output = mel.compute(cohereBenchSignal());
        benchmark::DoNotOptimize(output.mel.data());
    }
    cohereSetFrameRate(state);
    cohereReportPeakResident(state);
}
BENCHMARK(cohereMelThirtyFiveSeconds)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

struct CohereKissDeleter {
    void operator()(kiss_fftr_state* setup) const noexcept { kiss_fftr_free(setup); }
};

// Takes the window and filterbank from the library's own object, so only the shape of the loop
// differs from the library path.
void plainKissfftCohereMel(benchmark::State& state) {
    const tessaro::CohereMelSpectrogram reference(tessaro::testing::cohere::cohereTestMelConfig());
    const auto& window = reference.paddedWindow();
    const auto& filterbank = reference.filterbank();
    // bins is nFFT / 2 + 1 = 257, the output size of a real FFT of 512 points.
    const size_t nFFT = 512, hop = 160, bins = 257, bands = 128;
    const std::unique_ptr<kiss_fftr_state, CohereKissDeleter> fft(kiss_fftr_alloc(nFFT, 0, nullptr, nullptr));
    std::vector<float> frame(nFFT), power(bins);
    std::vector<kiss_fft_cpx> spectrum(bins);
    const auto& audio = cohereBenchSignal();
    for (auto _ : state) {
        // nFFT / 2 zeros lead the signal. The first sample is copied as is, and later ones are
        // pre-emphasized with 0.97.
        std::vector<float> padded(audio.size() + nFFT, 0.0f);
        padded[nFFT / 2] = audio[0];
        for (size_t i = 1; i < audio.size(); ++i) padded[nFFT / 2 + i] = audio[i] - 0.97f * audio[i - 1];
        std::vector<std::vector<float>> mel(bands, std::vector<float>(cohereBenchFrames));
        for (size_t t = 0; t < cohereBenchFrames; ++t) {
            // Reads up to t * hop + 511. For the last frame, t = 3500 gives 560000 + 511, the last
            // index of the padded array of 560512.
            for (size_t j = 0; j < nFFT; ++j) frame[j] = padded[t * hop + j] * window[j];
            kiss_fftr(fft.get(), frame.data(), spectrum.data());
            for (size_t k = 0; k < bins; ++k) power[k] = spectrum[k].r * spectrum[k].r + spectrum[k].i * spectrum[k].i;
            for (size_t m = 0; m < bands; ++m) {
                float sum = 0.0f;
                for (size_t k = 0; k < bins; ++k) sum += filterbank[m][k] * power[k];
                // Adds 2^-24 before the log so that silent bins stay finite.
                mel[m][t] = std::log(sum + 5.9604645e-8f);
            }
        }
        // The last frame is left out of the statistics and zeroed. valid = 3500 frames, and the
        // deviation uses valid - 1 with 1e-5 added after the square root.
        const size_t valid = cohereBenchFrames - 1;
        for (auto& row : mel) {
            double mean = 0.0, squares = 0.0;
            for (size_t t = 0; t < valid; ++t) mean += row[t];
            mean /= static_cast<double>(valid);
            for (size_t t = 0; t < valid; ++t) squares += (row[t] - mean) * (row[t] - mean);
            const double deviation = std::sqrt(squares / static_cast<double>(valid - 1)) + 1e-5;
            for (size_t t = 0; t < valid; ++t) row[t] = static_cast<float>((row[t] - mean) / deviation);
            row[valid] = 0.0f;
        }
        benchmark::DoNotOptimize(mel.data());
    }
    cohereSetFrameRate(state);
    cohereReportPeakResident(state);
}
BENCHMARK(plainKissfftCohereMel)
    ->Name("cohereMelThirtyFiveSeconds/vs:plainKissfftLoop")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

// Writes synthetic models whose script emits helloId 120 times with float16 scores over the whole
// vocabulary, and loads them on the CPU.
struct CohereDecodingFixture {
    CohereDecodingFixture() {
        tessaro::testing::cohere::CohereModelOptions options;
        options.scripts = {std::vector<int32_t>(120, tessaro::testing::cohere::helloId)};
        options.scoreCount = tessaro::CohereAsrConfig::vocabSize;
        options.scoreType = MultiArrayDataType::float16;
        const auto folder = tessaro::testing::cohere::writeCohereModelSet(home.root() / "models", options);
        models = std::make_unique<tessaro::CoherePipeline::LoadedModels>(tessaro::CoherePipeline::loadModels(
            folder, folder, folder, options.variant, platform::ml::ComputeUnits::cpuOnly));
    }
    tessaro::testing::TemporaryHome home;
    std::unique_ptr<tessaro::CoherePipeline::LoadedModels> models;
    tessaro::CoherePipeline pipeline{tessaro::CohereMelSpectrogram(tessaro::testing::cohere::cohereTestMelConfig())};
    // 438 encoder frames, matching the 438 given to the masks and to decodeCacheExternal.
    MultiArray hidden = tessaro::testing::makeMultiArray({1, 438, 4}, MultiArrayDataType::float32, {0.5});
};

// The same decoding and penalties as a plain loop that copies every cache into a new input array
// each step.
void cohereCopyingDecode(const CohereDecodingFixture& fixture) {
    using tessaro::CoherePipeline;
    const auto& decoder = fixture.models->decoder;
    // Sixteen caches, a key and a value for each of 8 layers, each {1, 8, 108, 128} in float16.
    const std::vector<int64_t> cacheShape = {1, 8, 108, 128};
    std::vector<MultiArray> caches;
    for (int i = 0; i < 16; ++i) caches.emplace_back(cacheShape, MultiArrayDataType::float16);
    // The cross-attention mask does not change between steps, so it is built once.
    const MultiArray cross = CoherePipeline::buildCrossAttentionMask(438, 438, MultiArrayDataType::float16);
    const auto prompt = tessaro::CohereAsrConfig::Language(tessaro::CohereAsrConfig::Language::english).promptSequence();
    int32_t token = prompt[0];
    std::vector<int32_t> history;
    // Always 108 steps, with no stop check, so every decoding does the same work.
    for (int32_t step = 0; step < 108; ++step) {
        platform::ml::DictionaryFeatureProvider input{
            {"input_id", tessaro::testing::makeMultiArray({1, 1}, MultiArrayDataType::int32, {double(token)})},
            {"position_id", tessaro::testing::makeMultiArray({1, 1}, MultiArrayDataType::int32, {double(step)})},
            {"encoder_hidden_states", fixture.hidden},
            {"cross_attention_mask", cross},
            {"attention_mask", CoherePipeline::buildSelfAttentionMask(step, true, MultiArrayDataType::float16)}};
        for (int layer = 0; layer < 8; ++layer) {
            // Clones every cache into the input, which is the copying this comparison measures.
            input.set("k_cache_" + std::to_string(layer), tessaro::testing::cloneMultiArray(caches[2 * layer]));
            input.set("v_cache_" + std::to_string(layer), tessaro::testing::cloneMultiArray(caches[2 * layer + 1]));
        }
        const auto output = decoder.prediction(input);
        auto scores = CoherePipeline::copyLogitsFloat32(output.featureValue("logits")->multiArrayValue().value());
        // Penalties see the history before this step's input token is appended.
        CoherePipeline::applyRepetitionPenalty(scores, history, 1.1f);
        CoherePipeline::applyNoRepeatNgram(scores, history, 3);
        history.push_back(token);
        const auto best = static_cast<int32_t>(platform::dsp::maxWithIndex(scores.data(), scores.size()).index);
        // Steps 0 to 8 feed prompt[1] to prompt[9], so the prompt needs at least 10 tokens. Greedy
        // choice starts at step 9.
        token = step < 9 ? prompt[static_cast<size_t>(step + 1)] : best;
        for (int layer = 0; layer < 8; ++layer) {
            // The returned caches replace the held ones, and the next step clones them again.
            caches[2 * layer] = output.featureValue("k_cache_" + std::to_string(layer) + "_out")->multiArrayValue().value();
            caches[2 * layer + 1] = output.featureValue("v_cache_" + std::to_string(layer) + "_out")->multiArrayValue().value();
        }
    }
}

void cohereDecodingStepOwnCost(benchmark::State& state, bool copying) {
    // Made before the loop and, with manual time, never timed, so writing and loading models are
    // left out.
    CohereDecodingFixture fixture;
    double ownSeconds = 0;
    for (auto _ : state) {
        tessaro::testing::cohere::clearCohereDecoderCalls();
        // The model time is the difference of a running total taken around one decoding.
        const double modelBefore = tessaro::testing::SyntheticBackend::secondsInModels();
        const auto start = std::chrono::steady_clock::now();
        if (copying) {
            cohereCopyingDecode(fixture);
        } else {
            // Uses the same penalty of 1.1 and n-gram size of 3 as the copying loop. 200 is a cap,
            // and the models decide the step count.
            auto ids = fixture.pipeline.decodeCacheExternal(fixture.hidden, 438, tessaro::CohereAsrConfig::Language::english,
                                                            200, 1.1f, 3, fixture.models->decoder, true);
            benchmark::DoNotOptimize(ids.data());
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double model = tessaro::testing::SyntheticBackend::secondsInModels() - modelBefore;
        // The time of a whole decoding, so that a least time per benchmark means a few decodings.
        state.SetIterationTime(wall - model);
        ownSeconds += wall - model;
    }
    // Divides by 108, the step count of the copying loop. For example, 0.0216 s over 2 decodings
    // gives 0.0108 s, and 0.0108 / 108 gives 100 us per step.
    state.counters["own us/step"] = ownSeconds / static_cast<double>(state.iterations()) / 108.0 * 1e6;
}
BENCHMARK_CAPTURE(cohereDecodingStepOwnCost, passingCaches, false)
    ->Name("cohereDecodingStepOwnCost")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// Shares the base name with a "/vs:" suffix, so the two rows are reported side by side.
BENCHMARK_CAPTURE(cohereDecodingStepOwnCost, copyingCaches, true)
    ->Name("cohereDecodingStepOwnCost/vs:copyingCaches")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
