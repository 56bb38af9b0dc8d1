// Throughput of the StyleTTS2 reference mel extractor: "seconds of audio/s" is seconds of 24 kHz
// reference audio per CPU second of the whole process. The comparison is the loop a user would
// write on the platform's FFT: the same reflection, window and filter bank, a real FFT per frame
// and the dense 80 x 1025 filter product.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "platform/dsp/FFT.h"
#include "speech/TTS/StyleTTS2/Pipeline/Preprocess/StyleTTS2MelExtractor.h"
#include "speech/TTS/StyleTTS2/StyleTTS2Constants.h"
#include "tests/support/audio/AudioFixtures.h"

namespace {

using tessaro::StyleTTS2Constants;
using tessaro::StyleTTS2MelExtractor;

// Builds the extractor from the StyleTTS2 constants; the comparison loop also calls it, to borrow
// the extractor's window and filter bank so both benchmarks use the same tables.
StyleTTS2MelExtractor makeExtractor() {
    return StyleTTS2MelExtractor(StyleTTS2Constants::melNFFT, StyleTTS2Constants::melWinLength,
                                 StyleTTS2Constants::melHopLength, StyleTTS2Constants::melNMels,
                                 StyleTTS2Constants::melFilterSampleRate, StyleTTS2Constants::melLogMean,
                                 StyleTTS2Constants::melLogStd, StyleTTS2Constants::melLogEpsilon);
}

std::vector<float> referenceAudio(int64_t seconds) {
    return tessaro::testing::noiseSignal(static_cast<size_t>(seconds * StyleTTS2Constants::sampleRate), 3);
}

// kIsRate divides by the run's time, which MeasureProcessCPUTime makes process CPU time; for
// example, 10 s of audio over 50 iterations counts 500 seconds of audio.
void setAudioRate(benchmark::State& state, double secondsPerIteration) {
    state.counters["seconds of audio/s"] =
        benchmark::Counter(secondsPerIteration * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void styleTts2Mel(benchmark::State& state) {
    const StyleTTS2MelExtractor extractor = makeExtractor();
    const auto audio = referenceAudio(state.range(0));
    for (auto _ : state) {
        auto result = extractor.compute(audio);
        // Touching the result keeps the compiler from dropping the whole computation.
        benchmark::DoNotOptimize(result.mel.data());
    }
    setAudioRate(state, static_cast<double>(state.range(0)));
}
// Two lengths, 3 s and 10 s, show how the cost grows with the length of the audio.
BENCHMARK(styleTts2Mel)->Arg(3)->Arg(10)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void plainDenseLoop(benchmark::State& state) {
    const StyleTTS2MelExtractor tables = makeExtractor();
    const auto& window = tables.window();
    const auto& bank = tables.melFilterbankFlat();
    // These sizes must agree with the extractor's tables: the loop reads nFFT window values and a
    // mels x bins filter bank, with bins = nFFT / 2 + 1.
    const size_t nFFT = 2048, hop = 300, bins = 1025, mels = 80;
    platform::dsp::RealFFT fft(nFFT);
    std::vector<float> frame(nFFT), real(bins), imag(bins), power(bins);
    const auto audio = referenceAudio(state.range(0));
    for (auto _ : state) {
        // Padding is redone on every iteration, so its cost is counted just as it is inside
        // compute.
        const std::vector<float> padded = StyleTTS2MelExtractor::reflectPad(audio, static_cast<int>(nFFT / 2));
        // For example, 3 s is 72000 samples, padded by 1024 on each side to 74048, giving (74048 -
        // 2048) / 300 + 1 = 241 frames.
        const size_t frames = (padded.size() - nFFT) / hop + 1;
        std::vector<float> mel(mels * frames);
        for (size_t t = 0; t < frames; ++t) {
            for (size_t i = 0; i < nFFT; ++i) frame[i] = padded[t * hop + i] * window[i];
            fft.forward(frame.data(), real.data(), imag.data());
            for (size_t j = 0; j < bins; ++j) power[j] = real[j] * real[j] + imag[j] * imag[j];
            for (size_t b = 0; b < mels; ++b) {
                float sum = 0.0f;
                for (size_t j = 0; j < bins; ++j) sum += bank[b * bins + j] * power[j];
                // Takes the log with a 1e-5 floor, then adds 4 and divides by 4; values are stored
                // mel-major, with one row of frames per mel bin.
                mel[b * frames + t] = (std::log(1e-5f + sum) + 4.0f) / 4.0f;
            }
        }
        benchmark::DoNotOptimize(mel.data());
    }
    setAudioRate(state, static_cast<double>(state.range(0)));
}
BENCHMARK(plainDenseLoop)
    ->Name("styleTts2Mel/vs:plainDenseLoop")
    ->Arg(3)
    ->Arg(10)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

}  // namespace
