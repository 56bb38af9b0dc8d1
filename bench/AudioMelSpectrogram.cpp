// Throughput of the log-mel front end: "seconds of audio/s" is seconds of 16 kHz audio per CPU
// second of the whole process, so threads a library starts behind the caller's back are counted.
// The reference is the loop a user would write on the FFT library: a padded, pre-emphasized copy
// of the signal, a real FFT per frame and the dense filterbank product.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include <kiss_fftr.h>

#include "speech/Shared/AudioMelSpectrogram.h"
#include "tests/support/audio/AudioFixtures.h"

namespace {

constexpr double signalSeconds = 10.0;

const std::vector<float>& signal() {
    static const std::vector<float> samples =
        tessaro::testing::noiseSignal(static_cast<size_t>(16000 * signalSeconds), 1);
    return samples;
}

void setAudioRate(benchmark::State& state, double secondsPerIteration) {
    state.counters["seconds of audio/s"] =
        benchmark::Counter(secondsPerIteration * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void computeFlat(benchmark::State& state) {
    tessaro::AudioMelSpectrogram spectrogram(16000, static_cast<int>(state.range(0)));
    const auto& audio = signal();
    for (auto _ : state) {
        auto result = spectrogram.computeFlat(audio, 0.0f);
        benchmark::DoNotOptimize(result.mel.data());
    }
    setAudioRate(state, signalSeconds);
}
BENCHMARK(computeFlat)->Arg(80)->Arg(128)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

struct KissDeleter {
    void operator()(kiss_fftr_state* setup) const noexcept { kiss_fftr_free(setup); }
};

// The defaults of computeFlat (nFFT 512, hop 160, window 400, pre-emphasis 0.97, additive floor
// 2^-24), mel-major output, written plainly.
void plainKissfftLoop(benchmark::State& state) {
    const int nMels = static_cast<int>(state.range(0));
    const int nFFT = 512, hop = 160, window = 400, offset = (nFFT - window) / 2, bins = nFFT / 2 + 1;
    tessaro::AudioMelSpectrogram reference(16000, nMels);
    const auto& filterbank = reference.getFilterbank();
    const auto& hann = reference.getHannWindow();
    const std::unique_ptr<kiss_fftr_state, KissDeleter> fft(kiss_fftr_alloc(nFFT, 0, nullptr, nullptr));
    std::vector<float> frame(static_cast<size_t>(nFFT));
    std::vector<kiss_fft_cpx> spectrum(static_cast<size_t>(bins));
    std::vector<float> power(static_cast<size_t>(bins));
    const auto& audio = signal();
    for (auto _ : state) {
        const size_t n = audio.size();
        std::vector<float> padded(n + static_cast<size_t>(nFFT), 0.0f);
        padded[static_cast<size_t>(nFFT / 2)] = audio[0];
        for (size_t i = 1; i < n; ++i) padded[static_cast<size_t>(nFFT / 2) + i] = audio[i] - 0.97f * audio[i - 1];
        const size_t frames = (padded.size() - static_cast<size_t>(window)) / hop + 1;
        std::vector<float> mel(static_cast<size_t>(nMels) * frames);
        for (size_t t = 0; t < frames; ++t) {
            std::fill(frame.begin(), frame.end(), 0.0f);
            const size_t start = t * hop + static_cast<size_t>(offset);
            const size_t count = std::min<size_t>(window, padded.size() - std::min(start, padded.size()));
            for (size_t j = 0; j < count; ++j) frame[static_cast<size_t>(offset) + j] = padded[start + j] * hann[j];
            kiss_fftr(fft.get(), frame.data(), spectrum.data());
            for (int k = 0; k < bins; ++k) power[k] = spectrum[k].r * spectrum[k].r + spectrum[k].i * spectrum[k].i;
            for (int m = 0; m < nMels; ++m) {
                float sum = 0.0f;
                for (int k = 0; k < bins; ++k) sum += filterbank[m][k] * power[k];
                mel[static_cast<size_t>(m) * frames + t] = std::log(sum + 5.9604645e-8f);
            }
        }
        benchmark::DoNotOptimize(mel.data());
    }
    setAudioRate(state, signalSeconds);
}
BENCHMARK(plainKissfftLoop)
    ->Name("computeFlat/vs:plainKissfftLoop")
    ->Arg(128)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

void computeFlatTransposedChunk(benchmark::State& state) {
    // The streaming shape: short chunks, frame-major.
    tessaro::AudioMelSpectrogram spectrogram(16000, 128);
    const auto audio = tessaro::testing::noiseSignal(2560, 2);
    for (auto _ : state) {
        auto result = spectrogram.computeFlatTransposed(audio, 0.0f);
        benchmark::DoNotOptimize(result.mel.data());
    }
    setAudioRate(state, 0.16);
}
BENCHMARK(computeFlatTransposedChunk)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

}  // namespace
