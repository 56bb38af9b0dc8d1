// PocketTTS text chunking and SentencePiece encoding over a few pages of English prose, with a
// 4000-piece vocabulary built from the text itself (every single character, then its most
// frequent fragments of 2 to 12 characters with the space marker in place of spaces). Chunking
// tokenizes every growing merge candidate again, so its cost grows faster than the text's; both
// are reported in input characters (bytes of ASCII text) per second. The range argument is the
// number of times the paragraph repeats (one repeat is about 600 characters).
// BM_PocketTtsChunkWithLongPiece chunks 3,000 characters of the prose with a small vocabulary
// (the space marker, the printable ASCII characters, a few words) and one piece of range(0)
// characters cut from the prose: the search over the pieces must not grow with that length.
// The rows after it take hostile models and texts: one long piece, and a letter followed by a
// long run of combining acute accents (U+0301). A model with a piece longer than the tokenizer
// takes is refused when it is built: such a row ("refused" 1) times the refusal, the others the
// work itself; all report the peak memory of one call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/PeakMemory.h"
#include "speech/TTS/PocketTTS/PocketTtsConstants.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.h"
#include "speech/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.h"
#include "tests/support/RepeatedText.h"
#include "tests/support/tts/SentencePieceModelWriter.h"

namespace {

const std::string proseParagraph =
    "Dr. Smith arrived at the station at 7.45 in the morning, carrying two bags and a folded map. "
    "The train was late, as it often was in winter; the platform was crowded with commuters, "
    "students and a few tourists who had clearly misjudged the weather. Is it always like this? "
    "Yes! J. R. Miller, the stationmaster, explained that 1,000 passengers pass through each hour, "
    "and that delays of 3.5 minutes are considered normal. Still, nobody complained much: the cafe "
    "sold hot tea, the benches were dry, and the announcements, for once, were clear and calm. "
    "When the train finally came, everyone boarded quietly and the doors closed behind them. ";

std::vector<uint8_t> fragmentVocabulary(const std::string& text, size_t pieceCount) {
    std::string marked;
    for (char c : text) marked += c == ' ' ? std::string("\u2581") : std::string(1, c);
    std::vector<tessaro::testing::SentencePieceEntry> pieces{{"\u2581", -2}};
    for (char c = '!'; c <= '~'; ++c) pieces.push_back({std::string(1, c), -8});
    // Fragments by frequency; the marker is three bytes, so fragments are cut on character starts.
    std::map<std::string, int> counts;
    for (size_t start = 0; start < marked.size(); ++start) {
        if ((static_cast<unsigned char>(marked[start]) & 0xC0) == 0x80) continue;
        size_t end = start;
        for (int length = 1; length <= 12 && end < marked.size(); ++length) {
            end += static_cast<unsigned char>(marked[end]) >= 0xE0 ? 3 : 1;
            if (length >= 2) ++counts[marked.substr(start, end - start)];
        }
    }
    std::vector<std::pair<int, std::string>> ranked;
    for (const auto& [fragment, count] : counts) ranked.emplace_back(-count, fragment);
    std::sort(ranked.begin(), ranked.end());
    for (const auto& [negativeCount, fragment] : ranked) {
        if (pieces.size() >= pieceCount) break;
        pieces.push_back({fragment, -static_cast<float>(pieces.size()) / 1000 - 1});
    }
    return tessaro::testing::sentencePieceModel(pieces);
}

const tessaro::SentencePieceTokenizer& benchmarkTokenizer() {
    static const tessaro::SentencePieceTokenizer tokenizer(
        fragmentVocabulary(tessaro::testing::repeatedText(proseParagraph, 4), 4000));
    return tokenizer;
}

void runChunking(benchmark::State& state, const std::string& text, const tessaro::SentencePieceTokenizer& tokenizer) {
    size_t chunks = 0;
    for (auto _ : state) {
        const auto result =
            tessaro::PocketTtsSynthesizer::chunkText(text, tokenizer, tessaro::PocketTtsConstants::maxTokensPerChunk);
        chunks = result.size();
        benchmark::DoNotOptimize(result.data());
    }
    state.counters["chars/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * text.size()), benchmark::Counter::kIsRate);
    state.counters["chunks"] = static_cast<double>(chunks);
    state.counters["pieces"] = static_cast<double>(tokenizer.pieces().size());
}

void BM_PocketTtsChunkText(benchmark::State& state) {
    runChunking(state, tessaro::testing::repeatedText(proseParagraph, static_cast<size_t>(state.range(0))),
                benchmarkTokenizer());
}
BENCHMARK(BM_PocketTtsChunkText)->Arg(1)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond);

std::vector<uint8_t> longPieceVocabulary(size_t pieceLength) {
    std::vector<tessaro::testing::SentencePieceEntry> pieces{{"\u2581", -2}};
    for (char c = '!'; c <= '~'; ++c) pieces.push_back({std::string(1, c), -8});
    for (const char* word : {"\u2581the", "\u2581and", "\u2581to", "ing", "\u2581train", "\u2581station"}) {
        pieces.push_back({word, -3});
    }
    const std::string prose = tessaro::testing::repeatedText(proseParagraph, pieceLength / proseParagraph.size() + 1);
    std::string piece;
    for (size_t i = 0; i < pieceLength; ++i) piece += prose[i] == ' ' ? std::string("\u2581") : std::string(1, prose[i]);
    pieces.push_back({piece, -1});
    return tessaro::testing::sentencePieceModel(pieces);
}

void BM_PocketTtsChunkWithLongPiece(benchmark::State& state) {
    const tessaro::SentencePieceTokenizer tokenizer(longPieceVocabulary(static_cast<size_t>(state.range(0))));
    runChunking(state, tessaro::testing::repeatedText(proseParagraph, 3000 / proseParagraph.size() + 1).substr(0, 3000),
                tokenizer);
}
BENCHMARK(BM_PocketTtsChunkWithLongPiece)
    ->Arg(tessaro::SentencePieceTokenizer::pieceLengthLimit)
    ->Unit(benchmark::kMillisecond);

const std::string acute = "\u0301";

// The space marker, a, the accent and the precomposed a-acute, then one piece of `count` units.
std::vector<uint8_t> oneLongPieceModel(const std::string& unit, size_t count) {
    return tessaro::testing::sentencePieceModel({{"\u2581", -1},
                                                 {"a", -1},
                                                 {acute, -1},
                                                 {"\u00e1", -1},
                                                 {tessaro::testing::repeatedText(unit, count), -1}});
}

// "a" and `count` accents.
std::string accentsAfterLetter(int64_t count) {
    std::string text = "a";
    text += tessaro::testing::repeatedText(acute, static_cast<size_t>(count));
    return text;
}

// Builds the tokenizer of the model once and times `work` with it, or times the refusal.
template <typename Work>
void runWithModel(benchmark::State& state, const std::vector<uint8_t>& model, Work&& work) {
    std::optional<tessaro::SentencePieceTokenizer> tokenizer;
    try {
        tokenizer.emplace(model);
    } catch (const tessaro::SentencePieceProto::ParseError&) {
    }
    bench::runMeasuringPeak(state, model.size(), [&] {
        if (tokenizer) return work(*tokenizer);
        try {
            benchmark::DoNotOptimize(tessaro::SentencePieceTokenizer(model).maxPieceLength());
        } catch (const tessaro::SentencePieceProto::ParseError& error) {
            benchmark::DoNotOptimize(error.what());
        }
    });
    state.counters["refused"] = tokenizer ? 0 : 1;
}

// Times encoding the text with the model's tokenizer, or the refusal.
void encodeWithModel(benchmark::State& state, const std::vector<uint8_t>& model, const std::string& text) {
    runWithModel(state, model, [&](const tessaro::SentencePieceTokenizer& tokenizer) {
        benchmark::DoNotOptimize(tokenizer.encode(text).data());
    });
}

void encodeAccentsAfterLetter(benchmark::State& state, const std::string& pieceUnit) {
    const std::string text = accentsAfterLetter(state.range(0));
    encodeWithModel(state, oneLongPieceModel(pieceUnit, static_cast<size_t>(state.range(1))), text);
}

// "a" and range(0) accents, one piece of range(1) letters.
void BM_SentencePieceAccentsWithLongLetterPiece(benchmark::State& state) { encodeAccentsAfterLetter(state, "a"); }
BENCHMARK(BM_SentencePieceAccentsWithLongLetterPiece)
    ->ArgNames({"accents", "pieceLength"})
    ->Args({3000, 2000})
    ->Args({3000, tessaro::SentencePieceTokenizer::pieceLengthLimit})
    ->Unit(benchmark::kMillisecond);

// "a" and range(0) accents, one piece of range(1) accents.
void BM_SentencePieceAccentsWithLongAccentPiece(benchmark::State& state) { encodeAccentsAfterLetter(state, acute); }
BENCHMARK(BM_SentencePieceAccentsWithLongAccentPiece)
    ->ArgNames({"accents", "pieceLength"})
    ->Args({2000, 2000})
    ->Args({2000, tessaro::SentencePieceTokenizer::pieceMarkRunLimit})
    ->Unit(benchmark::kMillisecond);

// Pieces of j dots below (U+0323) and then range(0) accents, for every j up to range(1), and a
// text of 20,000 marks in blocks of range(0) accents and range(1) dots. Each dot sorts before
// the accents that came before it, and with these pieces the canonical order walked so far goes
// on matching after it: the reordering a run of marks costs the search grows with the run.
void BM_SentencePieceReorderedMarks(benchmark::State& state) {
    const auto accents = static_cast<size_t>(state.range(0));
    const auto dots = static_cast<size_t>(state.range(1));
    const std::string dot = "\u0323";
    std::vector<tessaro::testing::SentencePieceEntry> pieces{{"\u2581", -1}, {acute, -1}, {dot, -1}};
    for (size_t j = 0; j <= dots; ++j) {
        pieces.push_back(
            {tessaro::testing::repeatedText(dot, j) + tessaro::testing::repeatedText(acute, accents), -1});
    }
    const std::string block = tessaro::testing::repeatedText(acute, accents) + tessaro::testing::repeatedText(dot, dots);
    const std::string text = tessaro::testing::repeatedText(block, 20000 / (accents + dots));
    encodeWithModel(state, tessaro::testing::sentencePieceModel(pieces), text);
}
BENCHMARK(BM_SentencePieceReorderedMarks)
    ->ArgNames({"accents", "dots"})
    ->Args({256, 255})
    ->Args({15, 15})
    ->Unit(benchmark::kMillisecond);

// "a" and range(0) accents through the chunker, one piece of range(1) letters.
void BM_PocketTtsChunkAccentsWithLongPiece(benchmark::State& state) {
    const std::string text = accentsAfterLetter(state.range(0));
    runWithModel(state, oneLongPieceModel("a", static_cast<size_t>(state.range(1))),
                 [&](const tessaro::SentencePieceTokenizer& tokenizer) {
                     benchmark::DoNotOptimize(tessaro::PocketTtsSynthesizer::chunkText(
                                                  text, tokenizer, tessaro::PocketTtsConstants::maxTokensPerChunk)
                                                  .data());
                 });
}
BENCHMARK(BM_PocketTtsChunkAccentsWithLongPiece)
    ->ArgNames({"accents", "pieceLength"})
    ->Args({10000, 100000})
    ->Args({20000, 100000})
    ->Args({10000, tessaro::SentencePieceTokenizer::pieceLengthLimit})
    ->Args({20000, tessaro::SentencePieceTokenizer::pieceLengthLimit})
    ->Unit(benchmark::kMillisecond);

// The most steps the search takes for an accepted model: every start walks the whole longest
// piece through range(0) letters a.
void BM_SentencePieceLettersWithLongestPiece(benchmark::State& state) {
    const std::string text(static_cast<size_t>(state.range(0)), 'a');
    encodeWithModel(state, oneLongPieceModel("a", tessaro::SentencePieceTokenizer::pieceLengthLimit), text);
}
BENCHMARK(BM_SentencePieceLettersWithLongestPiece)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_SentencePieceEncode(benchmark::State& state) {
    const std::string text = tessaro::testing::repeatedText(proseParagraph, static_cast<size_t>(state.range(0)));
    const auto& tokenizer = benchmarkTokenizer();
    size_t tokens = 0;
    for (auto _ : state) {
        const auto ids = tokenizer.encode(text);
        tokens = ids.size();
        benchmark::DoNotOptimize(ids.data());
    }
    state.counters["chars/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * text.size()), benchmark::Counter::kIsRate);
    state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_SentencePieceEncode)->Arg(1)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond);

}  // namespace
