// The cost of reading a Kokoro custom lexicon file of many lines, each «word=phonemes» of about
// 18 bytes (a distinct word and a few IPA characters between blanks), as a user with a large
// pronunciation list would write it. The range argument is the number of lines; the time per
// load should grow about as the file does. "file MB" is the file's size and "peak MB" the
// process's peak resident memory so far (bench/run runs each benchmark in a process of its own),
// so their ratio bounds what the reader holds per byte read.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/system/HostFacts.h"
#include "speech/TTS/Kokoro/TtsCustomLexicon.h"
#include "tests/support/Files.h"
#include "tests/support/TemporaryHome.h"

namespace {

std::string lexiconText(int64_t lines) {
    static const char* const vowels[] = {"\xC9\x9C", "\xC9\x99", "\xCA\x8A", "i\xCB\x90", "\xC3\xA6"};
    std::string text;
    text.reserve(static_cast<size_t>(lines) * 20);
    char word[32];
    for (int64_t line = 0; line < lines; ++line) {
        std::snprintf(word, sizeof word, "w%06lld", static_cast<long long>(line));
        text += word;
        text += "=w ";
        text += vowels[line % 5];
        text += " d z\n";
    }
    return text;
}

void BM_KokoroCustomLexiconLoad(benchmark::State& state) {
    tessaro::testing::TemporaryHome home;
    const std::filesystem::path path = home.root() / "lexicon.txt";
    const int64_t lines = state.range(0);
    {
        const std::string text = lexiconText(lines);
        tessaro::testing::writeFileContents(path, text);
    }
    size_t entries = 0;
    for (auto _ : state) {
        const tessaro::TtsCustomLexicon lexicon = tessaro::TtsCustomLexicon::load(path);
        entries = lexicon.count();
        benchmark::DoNotOptimize(&lexicon);
    }
    const auto megabytes = [](double bytes) { return bytes / (1024.0 * 1024.0); };
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["file MB"] = megabytes(static_cast<double>(std::filesystem::file_size(path)));
    state.counters["peak MB"] =
        megabytes(static_cast<double>(platform::system::peakResidentMemoryBytes(getpid()).value_or(0)));
    state.counters["lines/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * lines), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_KokoroCustomLexiconLoad)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
