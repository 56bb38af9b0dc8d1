// The CosyVoice3 inputs that are computed rather than read: the prompt mel of a voice recording
// (a 1920-point transform per 480-sample hop, in audio samples per second), the text chunker over
// long Mandarin prose (characters per second; it weighs every character of a piece as it grows)
// and byte-level BPE encoding of English prose with a vocabulary of the text's own letters and
// frequent letter pairs (bytes per second).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "speech/TTS/CosyVoice3/Pipeline/Preprocess/CosyVoice3PromptMel.h"
#include "speech/TTS/CosyVoice3/Pipeline/Preprocess/CosyVoice3TextChunker.h"
#include "speech/TTS/CosyVoice3/Pipeline/Preprocess/Qwen2BpeTokenizer.h"
#include "tests/support/RepeatedText.h"

namespace {

const std::string mandarinParagraph =
    "今天早上七点，我们从车站出发，沿着河边走到了老城区。天气很冷，但是阳光很好，街上已经有很多人在买早饭。"
    "我们在一家小店里喝了豆浆，吃了油条，然后继续往前走！下午的时候，大家都有点累了，就在公园里休息了一会儿。";

const std::string englishParagraph =
    "The train was late, as it often was in winter; the platform was crowded with commuters, students "
    "and a few tourists who had clearly misjudged the weather. Still, nobody complained much: the cafe "
    "sold hot tea, the benches were dry, and the announcements, for once, were clear and calm. ";

void BM_CosyVoice3PromptMel(benchmark::State& state) {
    std::vector<float> audio(static_cast<size_t>(state.range(0) * 24000));
    for (size_t i = 0; i < audio.size(); ++i) {
        audio[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220 * static_cast<double>(i) / 24000));
    }
    tessaro::CosyVoice3PromptMel extractor;
    for (auto _ : state) {
        const auto result = extractor.compute(audio);
        benchmark::DoNotOptimize(result.mel.data());
    }
    state.counters["samples/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * audio.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CosyVoice3PromptMel)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_CosyVoice3ChunkText(benchmark::State& state) {
    const std::string text = tessaro::testing::repeatedText(mandarinParagraph, static_cast<size_t>(state.range(0)));
    size_t pieces = 0;
    for (auto _ : state) {
        const auto result = tessaro::CosyVoice3TextChunker::chunk(text);
        pieces = result.size();
        benchmark::DoNotOptimize(result.data());
    }
    state.counters["bytes/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * text.size()), benchmark::Counter::kIsRate);
    state.counters["pieces"] = static_cast<double>(pieces);
}
BENCHMARK(BM_CosyVoice3ChunkText)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

// Single byte-mapped characters of the text, then its 300 most frequent adjacent pairs as merges.
tessaro::Qwen2BpeTokenizer proseTokenizer(const std::string& text) {
    std::unordered_map<std::string, int32_t> vocab;
    const auto idOf = [&](const std::string& symbol) { return vocab.emplace(symbol, static_cast<int32_t>(vocab.size())); };
    std::map<std::pair<std::string, std::string>, int> pairCounts;
    std::string previous;
    for (const char c : text) {
        const std::string symbol = tessaro::Qwen2BpeTokenizer::byteToUnicode(static_cast<uint8_t>(c));
        idOf(symbol);
        if (!previous.empty()) ++pairCounts[{previous, symbol}];
        previous = symbol;
    }
    std::vector<std::pair<int, std::pair<std::string, std::string>>> ranked;
    for (const auto& [pair, count] : pairCounts) ranked.emplace_back(-count, pair);
    std::sort(ranked.begin(), ranked.end());
    std::vector<std::pair<std::string, std::string>> merges;
    for (const auto& [negativeCount, pair] : ranked) {
        if (merges.size() == 300) break;
        merges.push_back(pair);
        idOf(pair.first + pair.second);
    }
    return tessaro::Qwen2BpeTokenizer(std::move(vocab), merges, {{"<|endofprompt|>", 151646}});
}

void BM_Qwen2BpeEncode(benchmark::State& state) {
    const std::string text = tessaro::testing::repeatedText(englishParagraph, static_cast<size_t>(state.range(0)));
    const auto tokenizer = proseTokenizer(englishParagraph);
    size_t ids = 0;
    for (auto _ : state) {
        const auto result = tokenizer.encode(text);
        ids = result.size();
        benchmark::DoNotOptimize(result.data());
    }
    state.counters["bytes/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * text.size()), benchmark::Counter::kIsRate);
    state.counters["ids"] = static_cast<double>(ids);
}
BENCHMARK(BM_Qwen2BpeEncode)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace
