// PocketTTS readers given hostile files: what one call costs in time and peak memory (the
// tokenizer with one very long piece is in PocketTtsTextChunkingBenchmark).
//
// BM_PocketTtsLoadVoice: the stored voice through the downloader's local path, for one file each:
//   0: an ordinary 6-layer voice of 125 positions (6 MB);
//   1: 100 layers whose caches all name one 4 MiB byte range (about 4.2 MB on disk);
//   2: 6 layers shaped for one position whose caches all name one 4 MiB byte range.
// BM_PocketTtsLoadConstants: the constants of a pack whose "text_embed_table.bin" holds range(0)
// rows of 1024 floats as a sparse file (4001 rows is the real vocabulary).
// "peak MB" is the growth of the peak resident size during one call (reset before each call
// through /proc/self/clear_refs); "file MB" is the file's size; "loaded" is 1 when the call
// returned and 0 when it threw.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>

#include "bench/PeakMemory.h"
#include "speech/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.h"
#include "speech/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.h"
#include "speech/TTS/PocketTTS/PocketTtsLanguage.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/tts/PocketTtsFiles.h"
#include "tests/support/tts/PocketTtsHostileVoices.h"

namespace {

namespace fs = std::filesystem;

// Runs one load per iteration and reports its peak memory growth and whether it returned.
void runLoad(benchmark::State& state, uintmax_t fileBytes, const std::function<void()>& load) {
    bool loaded = false;
    bench::runMeasuringPeak(state, fileBytes, [&] {
        try {
            load();
            loaded = true;
        } catch (const std::exception&) {
            loaded = false;
        }
    });
    state.counters["loaded"] = loaded ? 1 : 0;
}

// One layer's cache of 512 positions.
constexpr uint64_t fullCacheBytes = uint64_t{2} * 512 * 16 * 64 * 4;

void BM_PocketTtsLoadVoice(benchmark::State& state) {
    const tessaro::testing::TemporaryHome home;
    const fs::path languageRoot = home.root() / "v2" / "english";
    const fs::path file = languageRoot / "constants_bin" / "voice.safetensors";
    fs::create_directories(file.parent_path());
    switch (state.range(0)) {
        case 0: tessaro::testing::voiceWriter(6, 125).write(file); break;
        case 1: tessaro::testing::sharedRangeVoiceWriter(100, 512, fullCacheBytes).write(file); break;
        default: tessaro::testing::sharedRangeVoiceWriter(6, 1, fullCacheBytes).write(file); break;
    }
    runLoad(state, fs::file_size(file), [&] {
        const auto voice =
            tessaro::PocketTtsResourceDownloader::ensureVoice("voice", tessaro::PocketTtsLanguage::english, languageRoot);
        benchmark::DoNotOptimize(voice.cacheSnapshot->layers.data());
    });
}
BENCHMARK(BM_PocketTtsLoadVoice)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PocketTtsLoadConstants(benchmark::State& state) {
    const tessaro::testing::TemporaryHome home;
    const fs::path languageRoot = home.root() / "english";
    auto files = tessaro::testing::ConstantsBinFiles::valid(1);
    files.textEmbedTable.reset();
    files.voices.clear();
    tessaro::testing::writeConstantsBin(languageRoot, files);
    const fs::path table = languageRoot / "constants_bin" / "text_embed_table.bin";
    std::ofstream(table).close();
    fs::resize_file(table, static_cast<uintmax_t>(state.range(0)) * 1024 * 4);  // a hole: takes no space
    runLoad(state, fs::file_size(table), [&] {
        const auto constants = tessaro::PocketTtsConstantsLoader::load(languageRoot);
        benchmark::DoNotOptimize(constants.textEmbedTable.data());
    });
}
BENCHMARK(BM_PocketTtsLoadConstants)->Arg(4001)->Arg(65536)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
