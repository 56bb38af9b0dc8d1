// Kokoro chunking of a 5,000-word English text with the tests' fixture lexicon: sentence
// splitting, merging and clause packing, word resolution with stemming, and chunk assembly. Every
// word resolves through the lexicon or a stem, so the grapheme-to-phoneme models are never asked.
// The range argument is the model's input length in tokens (124 and 510, the capacities 110 and
// 496). Reported in words (blank-separated) per second.
//
// The comparison is the floor a user might write instead: split at blanks, strip the marks,
// lower-case and look each word up in the same lexicon, with no sentences, stems or budget.
#include <benchmark/benchmark.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "speech/TTS/Kokoro/KokoroChunker.h"
#include "tests/support/RepeatedText.h"
#include "tests/support/tts/ChunkerLexicon.h"

namespace {

const std::string fixtureParagraph =
    "Good morning, world. The cats and the buses stop; the cities agree. Hello US, hello us! First part, "
    "second part: third part. One cat wanted two buses and three cities. The boss rated the picnic, and "
    "the picnicking cats agreed. Running, making and getting: four five six seven eight nine. Go, stop, "
    "go! The boss's cats needed forty buses, and the city wanted one picnic and the first stop. ";

constexpr size_t targetWords = 5000;

size_t wordCount(const std::string& text) {
    std::istringstream stream(text);
    size_t count = 0;
    for (std::string word; stream >> word;) ++count;
    return count;
}

const std::string& benchmarkText() {
    static const std::string text = [] {
        const size_t perParagraph = wordCount(fixtureParagraph);
        return tessaro::testing::repeatedText(fixtureParagraph, (targetWords + perParagraph - 1) / perParagraph);
    }();
    return text;
}

void reportWords(benchmark::State& state, size_t words) {
    state.counters["words/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * words), benchmark::Counter::kIsRate);
    state.counters["words"] = static_cast<double>(words);
}

void BM_KokoroChunk(benchmark::State& state) {
    const auto& lexicons = tessaro::testing::tts::chunkerLexicons();
    const std::string& text = benchmarkText();
    size_t chunks = 0;
    for (auto _ : state) {
        const auto result = tessaro::KokoroChunker::chunk(text, lexicons.lower, lexicons.caseSensitive, nullptr,
                                                          static_cast<int>(state.range(0)), false, lexicons.vocabulary,
                                                          {}, std::nullopt);
        chunks = result.size();
        benchmark::DoNotOptimize(result.data());
    }
    reportWords(state, wordCount(text));
    state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_KokoroChunk)->Arg(124)->Arg(510)->Unit(benchmark::kMillisecond);

void BM_KokoroChunkWhitespaceLookup(benchmark::State& state) {
    const auto& lexicons = tessaro::testing::tts::chunkerLexicons();
    const std::string& text = benchmarkText();
    // Kept across iterations: a fresh megabyte-sized vector would be mapped and unmapped each time,
    // and the page faults would outweigh the lookups.
    std::vector<std::string> phonemes;
    for (auto _ : state) {
        phonemes.clear();
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find(' ', start);
            if (end == std::string::npos) end = text.size();
            std::string word;
            for (size_t i = start; i < end; ++i) {
                const auto c = static_cast<unsigned char>(text[i]);
                if (std::isalnum(c) || c == '\'') word += static_cast<char>(std::tolower(c));
            }
            if (const auto found = lexicons.lower.find(word); found != lexicons.lower.end()) {
                if (!phonemes.empty()) phonemes.emplace_back(" ");
                phonemes.insert(phonemes.end(), found->second.begin(), found->second.end());
            }
            start = end + 1;
        }
        benchmark::DoNotOptimize(phonemes.data());
    }
    reportWords(state, wordCount(text));
}
BENCHMARK(BM_KokoroChunkWhitespaceLookup)
    ->Name("BM_KokoroChunk/vs:WhitespaceLookup")
    ->Arg(124)
    ->Arg(510)
    ->Unit(benchmark::kMillisecond);

}  // namespace
