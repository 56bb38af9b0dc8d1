// The Mandarin text rules that run for every request: number reading over a mixed paragraph
// (dates, times, amounts, percentages, fractions, decimals and whole numbers, so every one of the
// fourteen rules has matches), and the custom lexicon's longest match tried at every character,
// as the pipeline does. Reported in input characters (grapheme clusters) per second; the range
// argument is the number of times the paragraph repeats.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "platform/text/Graphemes.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinNumberNormalizer.h"
#include "tests/support/RepeatedText.h"

namespace {

const std::string mandarinParagraph =
    "2024年1月5日上午8:05，我们在北京人民广场花了\u00A53.50买水，又用$5和\u20AC2换了12.5%的折扣。"
    "会议在12:30:05开始，3/4的人到了，3.14和0.5都写在黑板上，COVID19之后有1,000人参加。";

void setCharacterRate(benchmark::State& state, size_t characters) {
    state.counters["chars/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * characters), benchmark::Counter::kIsRate);
    state.counters["characters"] = static_cast<double>(characters);
}

void BM_MandarinNumberNormalizer(benchmark::State& state) {
    const std::string text = tessaro::testing::repeatedText(mandarinParagraph, static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        const std::string read = tessaro::MandarinNumberNormalizer::normalize(text);
        benchmark::DoNotOptimize(read.data());
    }
    setCharacterRate(state, platform::text::graphemeCount(text));
}
BENCHMARK(BM_MandarinNumberNormalizer)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_MandarinLexiconLongestMatch(benchmark::State& state) {
    const tessaro::MandarinCustomLexicon lexicon(std::map<std::string, std::vector<std::string>>{
        {"北京", {"bei3", "jing1"}}, {"人民广场", {"ren2", "min2", "guang3", "chang3"}}, {"折扣", {"zhe2", "kou4"}}});
    const std::string text = tessaro::testing::repeatedText(mandarinParagraph, static_cast<size_t>(state.range(0)));
    const auto characters = platform::text::graphemeClusters(text);
    for (auto _ : state) {
        size_t matched = 0;
        for (size_t i = 0; i < characters.size(); ++i) {
            if (const auto match = lexicon.longestMatch(characters, i)) matched += static_cast<size_t>(match->length);
        }
        benchmark::DoNotOptimize(matched);
    }
    setCharacterRate(state, characters.size());
}
BENCHMARK(BM_MandarinLexiconLongestMatch)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace
