// PocketTTS readers given hostile files: what one call costs in time and peak memory (the
// tokenizer with one very long piece is in PocketTtsTextChunkingBenchmark).
//
// BM_PocketTtsLoadVoice: the stored voice through the downloader's local path, for one file each:
//   0: an ordinary 6-layer voice of 125 positions (6 MB);
//   1: 100 layers whose caches all name one 4 MiB byte range (about 4.2 MB on disk);
//   2: 6 layers shaped for one position whose caches all name one 4 MiB byte range;
//   3: a 2-position voice behind 25 MB of "__metadata__" (a header over the 16 MiB cap);
//   4: a 2-position voice beside one tensor whose shape lists 7.9 million dimensions (15.8 MB of
//      header, under the cap);
//   5: a 2-position voice beside 240,000 small tensor entries (15.8 MB of header, under the cap):
//      about the most entries a header may hold, each one kept;
//   6: 6 layers of 4096 positions whose caches all name one 33.5 MB byte range (longer than the
//      models' 512-position cache).
// BM_PocketTtsLoadConstants: the constants of a pack whose tokenizer has 4001 pieces and whose
// "text_embed_table.bin" holds range(0) rows of 1024 floats as a sparse file.
// "peak MB" is the growth of the peak resident size during one call (reset before each call
// through /proc/self/clear_refs); "file MB" is the file's size; "loaded" is 1 when the call
// returned and 0 when it threw.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "bench/PeakMemory.h"
#include "speech/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.h"
#include "speech/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.h"
#include "speech/TTS/PocketTTS/PocketTtsLanguage.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/tts/PocketTtsFiles.h"
#include "tests/support/tts/PocketTtsHostileVoices.h"
#include "tests/support/tts/SafetensorsWriter.h"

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

// The voice of each row above.
tessaro::testing::SafetensorsWriter hostileVoice(int64_t kind) {
    switch (kind) {
        case 0: return tessaro::testing::voiceWriter(6, 125);
        case 1: return tessaro::testing::sharedRangeVoiceWriter(100, 512, fullCacheBytes);
        case 2: return tessaro::testing::sharedRangeVoiceWriter(6, 1, fullCacheBytes);
        case 3: return tessaro::testing::voiceWriter(6, 2).rawEntry("__metadata__",
                                                                     tessaro::testing::manyMembersObject(25'000'000));
        case 4:
            return tessaro::testing::voiceWriter(6, 2).rawEntry(
                "huge", R"({"dtype":"F32","shape":)" + tessaro::testing::onesArray(7'900'000) + R"(,"data_offsets":[0,0]})");
        case 5: {
            auto writer = tessaro::testing::voiceWriter(6, 2);
            for (int i = 0; i < 240'000; ++i) writer.tensor(std::to_string(i), "F32", {0}, {});
            return writer;
        }
        default: return tessaro::testing::sharedRangeVoiceWriter(6, 4096, 8 * fullCacheBytes);
    }
}

void BM_PocketTtsLoadVoice(benchmark::State& state) {
    const tessaro::testing::TemporaryHome home;
    const fs::path languageRoot = home.root() / "v2" / "english";
    const fs::path file = languageRoot / "constants_bin" / "voice.safetensors";
    fs::create_directories(file.parent_path());
    hostileVoice(state.range(0)).write(file);
    runLoad(state, fs::file_size(file), [&] {
        const auto voice =
            tessaro::PocketTtsResourceDownloader::ensureVoice("voice", tessaro::PocketTtsLanguage::english, languageRoot);
        benchmark::DoNotOptimize(voice.cacheSnapshot->layers.data());
    });
}
BENCHMARK(BM_PocketTtsLoadVoice)->DenseRange(0, 6)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PocketTtsLoadConstants(benchmark::State& state) {
    const tessaro::testing::TemporaryHome home;
    const fs::path languageRoot = home.root() / "english";
    auto files = tessaro::testing::ConstantsBinFiles::valid(1);
    files.tokenizer = tessaro::testing::numberedTokenizer(4001);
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
