// English text normalization for Kokoro over a long text (about 40,000 characters) that gives every
// pass work: typographic quotes, SSML phoneme, sub and say-as elements, thousands separators,
// ranges, currencies with cents and scale words, clock times, decimals, units, abbreviations,
// markdown aliases, whole numbers and phonetic spans. Reported in input characters (grapheme
// clusters) per second; "overrides" is the number of phoneme overrides one run makes. The range
// argument is the number of times the mixed paragraph repeats, to show how the cost grows with
// the length of the text and the number of overrides followed through the passes.
//
// BM_TtsTextPreprocessorRun times texts made of one construct many times over (long runs of
// number words, of digits, of unclosed markup, of an amount's scale words), whose cost must grow
// with their length and not with its square; each is reported in input bytes per second, with
// the peak memory of one call ("peak MB") and the input's size ("file MB").
#include <benchmark/benchmark.h>

#include <functional>
#include <string>

#include "bench/PeakMemory.h"
#include "platform/text/Graphemes.h"
#include "speech/TTS/Kokoro/TtsTextPreprocessor.h"
#include "tests/support/RepeatedText.h"

namespace {

const std::string mixedParagraph =
    "\xE2\x80\x9CWell,\xE2\x80\x9D said Dr. Smith, \xE2\x80\x98it\xE2\x80\x99s 3:05 and the 1,250 guests paid $12.50, "
    "\xC2\xA3" "3.5 or $2 million vs. \xE2\x82\xAC" "7 each. Mix 1.5 kg of flour, 2 fl oz of milk and 3 tbsp of "
    "sugar at 180\xC2\xB0" "C for 25-30 min, e.g. until golden. Say <phoneme ph=\"t\xC9\x99\xCB\x88m\xC9\x91\xCB\x90to\xCA\x8A\">"
    "tomato</phoneme>, <sub alias=\"World Wide Web\">WWW</sub> and <say-as interpret-as=\"date\">12/25/2023</say-as> "
    "at pages 10-12; [ASAP](as soon as possible) read [gif](/d\xCA\x92\xC9\xAA" "f/) aloud. It is 3.14. ";

void BM_TtsTextPreprocessor(benchmark::State& state) {
    const std::string text = tessaro::testing::repeatedText(mixedParagraph, static_cast<size_t>(state.range(0)));
    const size_t characters = platform::text::graphemeCount(text);
    size_t overrides = 0;
    for (auto _ : state) {
        const auto result = tessaro::TtsTextPreprocessor::preprocessDetailed(text);
        overrides = result.phoneticOverrides.size();
        benchmark::DoNotOptimize(result.text.data());
    }
    state.counters["chars/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * characters), benchmark::Counter::kIsRate);
    state.counters["characters"] = static_cast<double>(characters);
    state.counters["overrides"] = static_cast<double>(overrides);
}
BENCHMARK(BM_TtsTextPreprocessor)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

using tessaro::testing::repeatedText;

void BM_TtsTextPreprocessorRun(benchmark::State& state, const std::function<std::string()>& make) {
    const std::string text = make();
    bench::runMeasuringPeak(state, text.size(), [&] {
        const auto result = tessaro::TtsTextPreprocessor::preprocessDetailed(text);
        benchmark::DoNotOptimize(result.text.data());
    });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
// Every fraction digit becomes its own number word, so a long fraction is a long run of them.
BENCHMARK_CAPTURE(BM_TtsTextPreprocessorRun, pi_800_digits,
                  [] { return "pi is 3." + repeatedText("1415926535", 80); })
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TtsTextPreprocessorRun, decimals_200, [] { return repeatedText("1.25 ", 200); })
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TtsTextPreprocessorRun, one_1000_times, [] { return repeatedText("one ", 1000); })
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TtsTextPreprocessorRun, digits_32000, [] { return repeatedText("7", 32000); })
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TtsTextPreprocessorRun, phoneme_openings_8000, [] { return repeatedText("<phoneme ", 8000); })
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TtsTextPreprocessorRun, link_openings_64000, [] { return repeatedText("[x](", 64000); })
    ->Unit(benchmark::kMillisecond);
// One amount of 1.6 MB; one expression with the scale words as a repeated group ran out of stack.
BENCHMARK_CAPTURE(BM_TtsTextPreprocessorRun, amount_scale_words_200000,
                  [] { return "$1" + repeatedText(" million", 200000); })
    ->Unit(benchmark::kMillisecond);

}  // namespace
