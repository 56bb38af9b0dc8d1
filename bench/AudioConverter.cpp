// Conversion of 600 s of 44.1 kHz stereo 16-bit WAV to 16 kHz mono float, side by side with what a
// user would write instead: a plain libsoxr loop streamed in 4096-sample blocks at the same quality
// after a plain libsndfile read loop, and that read loop alone (decoding and mixing only, the floor
// under both). "seconds of audio/s" is seconds of audio per CPU second of the whole process (one
// thread). "peak MB" is the growth of the peak resident size during a call, next to "output MB",
// the size of the returned array.
//
// bench/run runs each benchmark here in a process of its own, beside its comparison (named
// "WORK/vs:..."), and adds sox's whole command against the package's converter as whole
// processes. TESSARO_BENCH_WAV names the file to convert instead of a generated one of the
// process's own; when it does not exist yet, the generated file is written there, so that the
// processes of one run share it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <sndfile.h>
#include <soxr.h>

#include "platform/system/HostFacts.h"
#include "speech/Shared/AudioConverter.h"
#include "speech/Shared/AudioSourceFactory.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/audio/AudioFixtures.h"

namespace {

using namespace tessaro::testing;

constexpr double fileSeconds = 600.0;
constexpr uint32_t fileRate = 44100;
constexpr double targetRate = 16000.0;
constexpr size_t plainBlockFrames = 4096;

// A tone on the left, noise on the right.
void writeStereoFileAt(const std::filesystem::path& path, uint32_t rate, double seconds) {
    const auto frames = static_cast<size_t>(seconds * rate);
    writeWavFile(path, interleave({sineWave(440, rate, frames), noiseSignal(frames, 1)}), rate, 2, WavEncoding::pcm16);
}

std::filesystem::path writeStereoFile(const std::filesystem::path& folder, uint32_t rate, double seconds) {
    const auto path = folder / ("stereo-" + std::to_string(rate) + ".wav");
    writeStereoFileAt(path, rate, seconds);
    return path;
}

// Made once per process, on first use.
struct Fixture {
    TemporaryHome home;
    std::filesystem::path longFile;

    Fixture() {
        const char* given = std::getenv("TESSARO_BENCH_WAV");
        if (given == nullptr) {
            longFile = writeStereoFile(home.root(), fileRate, fileSeconds);
            return;
        }
        longFile = given;
        if (!std::filesystem::exists(longFile)) {
            // Written beside it and renamed, so that no process ever sees half a file.
            const std::filesystem::path partial = longFile.string() + ".partial";
            writeStereoFileAt(partial, fileRate, fileSeconds);
            std::filesystem::rename(partial, longFile);
        }
    }
    static Fixture& shared() {
        static Fixture fixture;
        return fixture;
    }
};

const std::vector<float>& monoSignal() {
    static const std::vector<float> signal = noiseSignal(static_cast<size_t>(fileSeconds * fileRate), 3);
    return signal;
}

double audioSecondsOf(const std::filesystem::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) throw std::runtime_error("cannot open " + path.string());
    sf_close(file);
    return static_cast<double>(info.frames) / info.samplerate;
}

// The peak resident size since the last reset, and its reset (Linux 4.0 and later).
uint64_t residentBytes() { return platform::system::residentMemoryBytes(getpid()).value_or(0); }
uint64_t peakResidentBytes() { return platform::system::peakResidentMemoryBytes(getpid()).value_or(0); }
void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Runs the loop of a conversion benchmark with its counters: throughput, and the peak resident
// growth of one call beside the size of what it returned.
template <typename Convert>
void runConversion(benchmark::State& state, double audioSeconds, Convert&& convert) {
    size_t outputSamples = 0;
    double peakGrowthBytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const uint64_t before = residentBytes();
        resetPeakResident();
        state.ResumeTiming();
        {
            const std::vector<float> samples = convert();
            benchmark::DoNotOptimize(samples.data());
            outputSamples = samples.size();
        }
        state.PauseTiming();
        peakGrowthBytes = std::max(peakGrowthBytes, static_cast<double>(peakResidentBytes()) - static_cast<double>(before));
        state.ResumeTiming();
    }
    state.counters["seconds of audio/s"] =
        benchmark::Counter(audioSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["peak MB"] = peakGrowthBytes / 1e6;
    state.counters["output MB"] = static_cast<double>(outputSamples * sizeof(float)) / 1e6;
}

struct SoxrDeleter {
    void operator()(soxr* handle) const noexcept { soxr_delete(handle); }
};

// The resampler a user would set up: very high quality, float in and out, one thread.
std::unique_ptr<soxr, SoxrDeleter> makePlainResampler(double inputRate) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    std::unique_ptr<soxr, SoxrDeleter> resampler(
        soxr_create(inputRate, targetRate, 1, &error, &io, &quality, &runtime));
    if (error != nullptr || !resampler) throw std::runtime_error("soxr_create failed");
    return resampler;
}

// Streams `frames` mono samples (null: the end) through the resampler into `out` from `written`.
void resampleInto(soxr* resampler, const float* in, size_t frames, std::vector<float>& out, size_t& written) {
    do {
        if (out.size() == written) out.resize(out.size() + plainBlockFrames);
        size_t consumed = 0;
        size_t produced = 0;
        if (soxr_process(resampler, in, frames, &consumed, out.data() + written, out.size() - written, &produced) !=
            nullptr) {
            throw std::runtime_error("soxr_process failed");
        }
        written += produced;
        if (in == nullptr) {
            if (produced == 0) return;
            continue;
        }
        in += consumed;
        frames -= consumed;
    } while (frames > 0 || in == nullptr);
}

size_t expectedOutputFrames(double frames, double inputRate) {
    return static_cast<size_t>(std::ceil(frames * targetRate / inputRate)) + plainBlockFrames;
}

// libsndfile read in 4096-frame blocks, mixed to mono; with a resampler, streamed through it.
std::vector<float> plainFileLoop(const std::filesystem::path& path, bool resample) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) throw std::runtime_error("cannot open " + path.string());
    const auto channels = static_cast<size_t>(info.channels);
    std::unique_ptr<soxr, SoxrDeleter> resampler;
    std::vector<float> out;
    if (resample) {
        resampler = makePlainResampler(info.samplerate);
        out.resize(expectedOutputFrames(static_cast<double>(info.frames), info.samplerate));
    } else {
        out.resize(static_cast<size_t>(info.frames));
    }
    std::vector<float> block(plainBlockFrames * channels);
    std::vector<float> mono(plainBlockFrames);
    size_t written = 0;
    for (;;) {
        const auto got = static_cast<size_t>(sf_readf_float(file, block.data(), plainBlockFrames));
        if (got == 0) break;
        float* target = resample ? mono.data() : out.data() + written;
        for (size_t f = 0; f < got; ++f) {
            float sum = 0.0f;
            for (size_t c = 0; c < channels; ++c) sum += block[f * channels + c];
            target[f] = sum / static_cast<float>(channels);
        }
        if (resample) {
            resampleInto(resampler.get(), mono.data(), got, out, written);
        } else {
            written += got;
        }
    }
    if (resample) resampleInto(resampler.get(), nullptr, 0, out, written);
    sf_close(file);
    out.resize(written);
    return out;
}

void fileToMono16k_resampleAudioFile(benchmark::State& state) {
    const auto& path = Fixture::shared().longFile;
    const tessaro::AudioConverter converter;
    runConversion(state, audioSecondsOf(path), [&] { return converter.resampleAudioFile(path); });
}

void fileToMono16k_plainSoxrLoop(benchmark::State& state) {
    const auto& path = Fixture::shared().longFile;
    runConversion(state, audioSecondsOf(path), [&] { return plainFileLoop(path, true); });
}

void fileToMono16k_plainSndfileRead(benchmark::State& state) {
    const auto& path = Fixture::shared().longFile;
    runConversion(state, audioSecondsOf(path), [&] { return plainFileLoop(path, false); });
}

void inMemory_resample(benchmark::State& state) {
    const auto& signal = monoSignal();
    const tessaro::AudioConverter converter;
    runConversion(state, fileSeconds, [&] { return converter.resample(signal, fileRate); });
}

void inMemory_plainSoxrLoop(benchmark::State& state) {
    const auto& signal = monoSignal();
    runConversion(state, fileSeconds, [&] {
        auto resampler = makePlainResampler(fileRate);
        std::vector<float> out(expectedOutputFrames(static_cast<double>(signal.size()), fileRate));
        size_t written = 0;
        for (size_t start = 0; start < signal.size(); start += plainBlockFrames) {
            resampleInto(resampler.get(), signal.data() + start, std::min(plainBlockFrames, signal.size() - start), out,
                         written);
        }
        resampleInto(resampler.get(), nullptr, 0, out, written);
        out.resize(written);
        return out;
    });
}

BENCHMARK(fileToMono16k_resampleAudioFile)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(fileToMono16k_plainSoxrLoop)
    ->Name("fileToMono16k_resampleAudioFile/vs:plainSoxrLoop")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
BENCHMARK(fileToMono16k_plainSndfileRead)
    ->Name("fileToMono16k_resampleAudioFile/vs:plainSndfileReadOnly")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
BENCHMARK(inMemory_resample)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(inMemory_plainSoxrLoop)
    ->Name("inMemory_resample/vs:plainSoxrLoop")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

void makeDiskBackedSource(benchmark::State& state) {
    TemporaryHome home;
    const auto path = writeStereoFile(home.root(), 44100, 10.0);
    const tessaro::AudioSourceFactory factory;
    for (auto _ : state) {
        auto made = factory.makeDiskBackedSource(path, 16000);
        benchmark::DoNotOptimize(made.source.sampleCount());
        made.source.cleanup();
    }
    state.counters["seconds of audio/s"] =
        benchmark::Counter(10.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(makeDiskBackedSource)->Unit(benchmark::kMillisecond);

}  // namespace
