// Rescoring a one-minute transcript (150 words of 0.4 s, CTC frames of 0.08 s, 1025 classes)
// against vocabularies of 10, 100 and 1000 terms, in transcript words per second, against the
// plain loop a caller would write without the audio: every word compared with every term by edit
// distance, the closest term above the similarity threshold taken. Ten words of the transcript are
// one-letter misspellings of terms that the audio says; the other words are said as transcribed.
// "replaced" counts the words each method rewrote; "peak MB" is the process's peak resident memory
// so far.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/system/HostFacts.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/vocabulary/RescorerFixtures.h"

namespace {

namespace vocab = tessaro::testing::vocabulary;
using tessaro::VocabularyRescorer;

// 1025 classes per frame, and the last of them (index 1024) is the blank; 750 frames of 0.08 s and
// 150 words of 0.4 s both make 60 s, so each word gets about five frames.
constexpr int rescoreClasses = 1025;
constexpr int rescoreBlank = rescoreClasses - 1;
constexpr double rescoreFrameSeconds = 0.08;
constexpr int rescoreFrames = 750;
constexpr int rescoreWords = 150;
constexpr double rescoreWordSeconds = 0.4;
constexpr int rescoreMisspelledEvery = 15;

// One generated transcript, its timings and its scripted CTC matrix for a given vocabulary size,
// shared by both benchmarks so that they rescore the same words.
struct RescoreBenchInput {
    tessaro::CustomVocabularyContext vocabulary;
    std::string transcript;
    std::vector<tessaro::TokenTiming> tokenTimings;
    std::vector<std::string> words;
    tessaro::CtcLogProbMatrix logProbs;
    float minSimilarity = 0;
    float cbw = 0;
};

// Lowercase ASCII letters only, with the length drawn uniformly from the inclusive range.
std::string randomWord(std::mt19937& generator, int minLetters, int maxLetters) {
    std::uniform_int_distribution<int> length(minLetters, maxLetters);
    std::uniform_int_distribution<int> letter('a', 'z');
    std::string word(static_cast<size_t>(length(generator)), 'a');
    for (char& c : word) c = static_cast<char>(letter(generator));
    return word;
}

// Writes one character token per frame from firstFrame on: each row loses its blank and gets the
// character, and writing stops at the end of the matrix. An 11-letter term at frame 70 takes
// frames 70 to 80, over the start of the next two words.
void sayInRows(tessaro::CtcLogProbMatrix& rows, int firstFrame, const std::string& text) {
    int frame = firstFrame;
    for (int id : vocab::characterTokenIds(text)) {
        if (frame >= static_cast<int>(rows.size())) return;
        auto& row = rows[static_cast<size_t>(frame++)];
        std::fill(row.begin(), row.end(), vocab::ScriptedCtcMatrix::otherLogProb);
        row[static_cast<size_t>(id)] = vocab::ScriptedCtcMatrix::saidLogProb;
    }
}

// Built once per term count and kept in a function-static map of unique_ptr, so the returned
// reference stays valid when other sizes are added and repeated runs skip the generation.
const RescoreBenchInput& rescoreBenchInput(int termCount) {
    static std::map<int, std::unique_ptr<RescoreBenchInput>> inputs;
    auto& slot = inputs[termCount];
    if (slot) return *slot;
    slot = std::make_unique<RescoreBenchInput>();
    RescoreBenchInput& made = *slot;
    // The seed depends on the term count, so each vocabulary size always gets the same terms and
    // transcript, and different sizes get different ones.
    std::mt19937 generator(20241214u + static_cast<unsigned>(termCount));
    std::vector<std::string> termTexts;
    for (int t = 0; t < termCount; ++t) {
        std::string text = randomWord(generator, 6, 11);
        termTexts.push_back(text);
        // Only the vocabulary's copy is capitalized; termTexts stays lowercase for the
        // misspellings, so no transcript word ever equals a term byte for byte.
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
        made.vocabulary.terms.push_back(vocab::characterTerm(text));
    }
    // The similarity threshold and the cbw value both depend on the vocabulary size.
    const auto settings = tessaro::ContextBiasingConstants::rescorerConfig(termCount);
    made.minSimilarity = settings.minSimilarity;
    made.cbw = settings.cbw;

    std::vector<std::string> fillers;
    for (int f = 0; f < 40; ++f) fillers.push_back(randomWord(generator, 2, 8));
    std::uniform_int_distribution<int> fillerPick(0, static_cast<int>(fillers.size()) - 1);
    std::uniform_int_distribution<int> termPick(0, termCount - 1);
    // Every frame starts as blank, so frames no word is said over stay silent.
    made.logProbs.assign(rescoreFrames, std::vector<float>(rescoreClasses, vocab::ScriptedCtcMatrix::otherLogProb));
    for (auto& row : made.logProbs) row[rescoreBlank] = vocab::ScriptedCtcMatrix::saidLogProb;
    std::vector<std::pair<int, std::string>> termsSaid;
    for (int w = 0; w < rescoreWords; ++w) {
        const double start = w * rescoreWordSeconds;
        // Word 2 starts at 0.8 s, so at frame 10.
        const int firstFrame = static_cast<int>(start / rescoreFrameSeconds);
        std::string word;
        // True for words 14, 29, ..., 149, which makes ten misspelled words. The middle letter
        // becomes 'z' ('y' if it already is one), so a 7-letter term differs at index 3. The audio
        // says the correct term, but only after the loop.
        if (w % rescoreMisspelledEvery == rescoreMisspelledEvery - 1) {
            const std::string& term = termTexts[static_cast<size_t>(termPick(generator))];
            word = term;
            word[word.size() / 2] = word[word.size() / 2] == 'z' ? 'y' : 'z';
            termsSaid.emplace_back(firstFrame, term);
        } else {
            word = fillers[static_cast<size_t>(fillerPick(generator))];
            // Fillers are said as transcribed, so the audio gives no reason to replace them.
            sayInRows(made.logProbs, firstFrame, word);
        }
        made.words.push_back(word);
        made.transcript += (made.transcript.empty() ? "" : " ") + word;
        // One timing token per word, ending 0.05 s before the next word starts.
        made.tokenTimings.push_back({"\xE2\x96\x81" + word, 0, start, start + rescoreWordSeconds - 0.05, 1.0f});
    }
    // The terms are said last, so that a long term's frames win over its neighbours'.
    for (const auto& [frame, term] : termsSaid) sayInRows(made.logProbs, frame, term);
    return made;
}

// Reports 0 when the platform cannot give the peak.
double peakMegabytes() {
    return static_cast<double>(platform::system::peakResidentMemoryBytes(getpid()).value_or(0)) / (1024.0 * 1024.0);
}

// The rate counter divides the words handled over all iterations by the elapsed time, which gives
// transcript words per second. "replaced" is the count from the last iteration only.
void reportRescoreRate(benchmark::State& state, size_t replaced) {
    state.counters["words/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * rescoreWords, benchmark::Counter::kIsRate);
    state.counters["replaced"] = static_cast<double>(replaced);
    state.counters["peak MB"] = peakMegabytes();
}

void BM_VocabularyRescorer(benchmark::State& state) {
    const RescoreBenchInput& input = rescoreBenchInput(static_cast<int>(state.range(0)));
    tessaro::testing::TemporaryHome home;
    // The rescorer and its temporary home are built outside the timed loop, so only
    // ctcTokenRescore is measured.
    const VocabularyRescorer rescorer = vocab::characterRescorer(home.root(), input.vocabulary);
    size_t replaced = 0;
    for (auto _ : state) {
        const auto output = rescorer.ctcTokenRescore(input.transcript, input.tokenTimings, input.logProbs,
                                                     rescoreFrameSeconds, input.cbw,
                                                     tessaro::ContextBiasingConstants::defaultMarginSeconds,
                                                     input.minSimilarity);
        replaced = output.replacements.size();
        benchmark::DoNotOptimize(output);
    }
    reportRescoreRate(state, replaced);
}

// Edit distance over bytes, two rows of the table.
int plainEditDistance(const std::string& a, const std::string& b) {
    // The previous row holds the distances for a's first i-1 bytes, the current row those for i
    // bytes; "kitten" against "sitting" ends at 3. An empty a returns b's length.
    std::vector<int> previous(b.size() + 1);
    std::vector<int> current(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) previous[j] = static_cast<int>(j);
    for (size_t i = 1; i <= a.size(); ++i) {
        current[0] = static_cast<int>(i);
        for (size_t j = 1; j <= b.size(); ++j) {
            // Deletion, insertion, or substitution (free when the bytes match).
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
        }
        // After the swap the newest row is in previous, which is why the result is read from
        // previous.
        std::swap(previous, current);
    }
    return previous[b.size()];
}

// Compares every word with every term by edit distance, so the cost grows with words times terms
// and ignores the audio.
void BM_PlainFuzzyReplaceLoop(benchmark::State& state) {
    const RescoreBenchInput& input = rescoreBenchInput(static_cast<int>(state.range(0)));
    std::vector<std::string> lowerTerms;
    for (const auto& term : input.vocabulary.terms) {
        std::string lower = term.text();
        // ASCII lowercase only, to match the lowercase transcript words.
        std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
        lowerTerms.push_back(lower);
    }
    size_t replaced = 0;
    for (auto _ : state) {
        std::string text;
        replaced = 0;
        for (const std::string& word : input.words) {
            // Starting at the threshold means only terms at or above it count, and because of >= a
            // later term of equal similarity wins. A 7-letter misspelling one letter off scores 1
            // - 1/7, about 0.857.
            float best = input.minSimilarity;
            const std::string* chosen = nullptr;
            for (size_t t = 0; t < lowerTerms.size(); ++t) {
                // Never zero, since every term has at least 6 letters.
                const size_t longer = std::max(word.size(), lowerTerms[t].size());
                const float similarity =
                    1.0f - static_cast<float>(plainEditDistance(word, lowerTerms[t])) / static_cast<float>(longer);
                // An exact match is skipped, so a word already spelled as a term is not counted as
                // replaced.
                if (similarity >= best && word != lowerTerms[t]) {
                    best = similarity;
                    chosen = &input.vocabulary.terms[t].text();
                }
            }
            if (chosen) ++replaced;
            // The chosen term goes in with its capitalized vocabulary spelling.
            text += (text.empty() ? "" : " ") + (chosen ? *chosen : word);
        }
        benchmark::DoNotOptimize(text);
    }
    reportRescoreRate(state, replaced);
}

}  // namespace

// The argument is the vocabulary size passed to rescoreBenchInput.
BENCHMARK(BM_VocabularyRescorer)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
// Named under the rescorer, so its rows list beside the rescorer's for the same sizes.
BENCHMARK(BM_PlainFuzzyReplaceLoop)
    ->Name("BM_VocabularyRescorer/vs:plainFuzzyReplaceLoop")
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond);
