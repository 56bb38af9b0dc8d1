// Inputs that once stalled the Mandarin front end, each timed on its own: a long run of digits
// through number reading (the range argument is its length), and each reader on a hostile file:
// "pinyin_single.bin" of records of 255 empty readings, "POLYPHONIC_CHARS.txt" of one character
// with 640,000 labels, a phrase key and a lexicon word of tens of thousands of characters while
// 2,000 hanzi are phonemized (once beside text the key does not match, once beside text that
// repeats its character). "peak MB" is the growth of the peak resident size during one call,
// beside "file MB", the size of what was read. Memory the process freed stays resident, and a
// reader reusing it shows no growth, so a benchmark whose fixture or earlier runs free much
// hands it back to the system first.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench/PeakMemory.h"
#include "platform/text/Utf8.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinNumberNormalizer.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphoneCatalog.h"
#include "tests/support/RepeatedText.h"
#include "tests/support/tts/MandarinAssets.h"

namespace {

using tessaro::testing::repeatedText;

void BM_MandarinDigitRun(benchmark::State& state) {
    const std::string digits =
        repeatedText("1234567890", static_cast<size_t>(state.range(0)) / 10) + "年有12.5%";
    for (auto _ : state) {
        const std::string read = tessaro::MandarinNumberNormalizer::normalize(digits);
        benchmark::DoNotOptimize(read.data());
    }
}
BENCHMARK(BM_MandarinDigitRun)->Arg(8000)->Arg(32000)->Arg(100000)->Unit(benchmark::kMillisecond);

// 64,615 records of 260 bytes: 16.8 MB, written a record at a time (all the records at once
// would be 527 MB of empty strings).
void BM_MandarinSinglesOfEmptyReadings(benchmark::State& state) {
    std::string bytes;
    for (uint32_t i = 0; i < 64615; ++i) {
        bytes += tessaro::testing::tts::pinyinSinglesBytes({{0x20000 + i, std::vector<std::string>(255)}});
    }
    bench::runMeasuringPeak(state, bytes.size(), [&] {
        const auto singles = tessaro::MandarinPinyinDict::parseSingles(bytes);
        benchmark::DoNotOptimize(singles.size());
    });
}
BENCHMARK(BM_MandarinSinglesOfEmptyReadings)->Unit(benchmark::kMillisecond);

void BM_MandarinPolyphonesOfOneCharacter(benchmark::State& state) {
    std::string text;
    for (size_t i = 0; i < 640000; ++i) text += "\u884C\t\u3112" + std::to_string(i) + "\n";
    bench::runMeasuringPeak(state, text.size(), [&] {
        const tessaro::MandarinPolyphoneCatalog catalog(text);
        benchmark::DoNotOptimize(catalog.labels().size());
    });
}
BENCHMARK(BM_MandarinPolyphonesOfOneCharacter)->Unit(benchmark::kMillisecond);

// Ten hanzi with one reading each; the long key repeats 龘 (outside the text) or 中 (the text's
// first character, when the range argument is 1).
const std::vector<std::pair<std::string, std::string>> stallHanzi = {
    {"\u4E2D", "zh\u014Dng"}, {"\u56FD", "gu\u00F3"}, {"\u4EBA", "r\u00E9n"}, {"\u5927", "d\u00E0"},
    {"\u5C0F", "xi\u01CEo"},  {"\u6C34", "shu\u01D0"}, {"\u5929", "ti\u0101n"}, {"\u5B66", "xu\u00E9"},
    {"\u751F", "sh\u0113ng"}, {"\u6587", "w\u00E9n"},
};

std::string stallText(bool repeatsKeyCharacter) {
    if (repeatsKeyCharacter) return repeatedText(stallHanzi.front().first, 2000);
    std::string text;
    for (size_t i = 0; i < 2000; ++i) text += stallHanzi[i % stallHanzi.size()].first;
    return text;
}

tessaro::MandarinPinyinDict::Singles stallSingles() {
    tessaro::MandarinPinyinDict::Singles singles;
    for (const auto& [character, reading] : stallHanzi) {
        size_t i = 0;
        singles.emplace(platform::text::nextScalar(character, i), std::vector<std::string>{reading});
    }
    return singles;
}

std::string longKey(bool repeatsKeyCharacter, size_t characters) {
    return repeatedText(repeatsKeyCharacter ? stallHanzi.front().first : "\u9F98", characters);
}

// One key of 21,845 hanzi: 65,535 bytes, the most a record holds.
void BM_MandarinLongPhraseKey(benchmark::State& state) {
    const bool repeats = state.range(0) == 1;
    tessaro::MandarinPinyinDict::Phrases phrases;
    phrases.emplace(longKey(repeats, 21845), std::vector<std::string>{"a1"});
    const tessaro::MandarinG2P g2p(tessaro::MandarinPinyinDict(std::move(phrases), stallSingles()),
                                   tessaro::MandarinCustomLexicon::empty());
    const std::string text = stallText(repeats);
    for (auto _ : state) {
        const std::string phonemes = g2p.phonemize(text);
        benchmark::DoNotOptimize(phonemes.data());
    }
}
BENCHMARK(BM_MandarinLongPhraseKey)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_MandarinLongLexiconWord(benchmark::State& state) {
    const bool repeats = state.range(0) == 1;
    const tessaro::MandarinCustomLexicon lexicon(
        std::map<std::string, std::vector<std::string>>{{longKey(repeats, 20000), {"zi4"}}});
    const tessaro::MandarinG2P g2p(tessaro::MandarinPinyinDict({}, stallSingles()), lexicon);
    const std::string text = stallText(repeats);
    for (auto _ : state) {
        const std::string phonemes = g2p.phonemize(text);
        benchmark::DoNotOptimize(phonemes.data());
    }
}
BENCHMARK(BM_MandarinLongLexiconWord)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
