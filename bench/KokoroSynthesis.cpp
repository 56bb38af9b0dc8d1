// Kokoro synthesis of a long paragraph (about 1,000 words) with synthetic models that do almost
// nothing (each fills its audio with a sawtooth), so the figure is the pipeline's own work:
// chunking, input ids, pooled model inputs, concurrent chunk predictions, joining with
// crossfades, peak normalization, de-essing of the whole and of each chunk, and the WAV. Items are
// seconds of audio produced, timed on the wall clock since the chunks are predicted on worker
// threads; "model_ms" is the time per run spent inside the models.
//
// The comparison is the plain loop a user would write instead with the same public pieces: chunk
// the text, predict the chunks one after another, append their audio and encode the WAV (which
// normalizes the peak), with no crossfades, no de-essing and no per-chunk results; it is paired
// with the run without de-essing.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/ml/Model.h"
#include "speech/Shared/AudioWAV.h"
#include "speech/TTS/Kokoro/KokoroChunker.h"
#include "speech/TTS/Kokoro/KokoroModelCache.h"
#include "speech/TTS/Kokoro/KokoroSynthesizer+LexiconCache.h"
#include "speech/TTS/Kokoro/KokoroSynthesizer+Results.h"
#include "speech/TTS/Kokoro/KokoroSynthesizer+VoiceEmbedding.h"
#include "speech/TTS/Kokoro/KokoroSynthesizer.h"
#include "speech/TTS/Kokoro/KokoroVocabulary.h"
#include "speech/TTS/Kokoro/LexiconAssetManager.h"
#include "speech/TTS/Kokoro/TextChunk.h"
#include "speech/TTS/Kokoro/TtsModels.h"
#include "tests/support/Files.h"
#include "tests/support/RepeatedText.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/tts/KokoroModels.h"
#include "tests/support/tts/KokoroRepository.h"

namespace {

using tessaro::KokoroSynthesizer;
using Variant = tessaro::ModelNames::TTS::Variant;

// 20 words a sentence pair; 50 of them.
const std::string benchmarkParagraph = tessaro::testing::repeatedText(
    "Cab cab, don't cab cab cab; cab don't cab cab. Don't cab cab cab, cab cab don't cab cab cab. ", 50);
constexpr int shortCapacity = 124;
constexpr int longCapacity = 249;

// A temporary cache with the lexicon, vocabulary, one voice and the two models, for the process.
struct SynthesisSetup {
    SynthesisSetup() {
        namespace tts = tessaro::testing::tts;
        const auto kokoro = tts::kokoroCacheFolder(home);
        tessaro::testing::writeFileContents(
            kokoro / "us_lexicon_cache.json",
            R"({"lower": {"cab": ["k", "æ", "b"], "don't": ["b", "a"]}, "caseSensitive": {}})");
        tessaro::testing::writeFileContents(kokoro / "vocab_index.json", tts::KokoroRepositoryContents{}.vocabulary);
        tessaro::testing::writeFileContents(kokoro / "voices" / "af_heart.json", "[0.5, 0, 0, 0, 0, 0, 0, 0]");
        tts::KokoroModelSetOptions options;
        options.fiveSecond.tokenLength = shortCapacity;
        options.fiveSecond.output = tts::KokoroOutput::ramp;
        options.fifteenSecond.tokenLength = longCapacity;
        options.fifteenSecond.output = tts::KokoroOutput::ramp;
        tts::writeKokoroModels(kokoro, options);
        cache = std::make_shared<tessaro::KokoroModelCache>();
        cache->registerPreloadedModels(tessaro::TtsModels(tessaro::TtsModels::ModelMap{
            {Variant::fiveSecond, platform::ml::Model::load(kokoro / "kokoro_21_5s.mlmodelc")},
            {Variant::fifteenSecond, platform::ml::Model::load(kokoro / "kokoro_21_15s.mlmodelc")},
        }));
        assets = std::make_shared<tessaro::LexiconAssetManager>();
    }

    template <class Operation>
    auto run(Operation&& operation) {
        return KokoroSynthesizer::withLexiconAssets(
            assets, [&] { return KokoroSynthesizer::withModelCache(cache, std::forward<Operation>(operation)); });
    }

    tessaro::testing::TemporaryHome home;
    std::shared_ptr<tessaro::KokoroModelCache> cache;
    std::shared_ptr<tessaro::LexiconAssetManager> assets;
};

tessaro::KokoroSynthesizer::SynthesisResult synthesizeParagraph(SynthesisSetup& shared, bool deEss) {
    return shared.run([deEss] {
        return KokoroSynthesizer::synthesizeDetailed(benchmarkParagraph, "af_heart", 1, std::nullopt, {}, deEss);
    });
}

SynthesisSetup& setup() {
    static SynthesisSetup shared;
    // The first synthesis loads the vocabulary, the lexicon and the voice and fills the pool: once
    // per process, not the work measured.
    [[maybe_unused]] static const bool warmedUp = !synthesizeParagraph(shared, true).audio.empty();
    return shared;
}

// model_ms: milliseconds per run inside the models, summed over the threads that predict.
void report(benchmark::State& state, double audioSeconds, double modelSeconds) {
    const auto runs = static_cast<double>(state.iterations());
    state.counters["audio_s/s"] = benchmark::Counter(runs * audioSeconds, benchmark::Counter::kIsRate);
    state.counters["audio_s"] = audioSeconds;
    state.counters["model_ms"] = runs > 0 ? 1000 * modelSeconds / runs : 0;
}

void BM_KokoroSynthesis(benchmark::State& state) {
    SynthesisSetup& shared = setup();
    size_t wavBytes = 0;
    const double modelBefore = tessaro::testing::SyntheticBackend::secondsInModels();
    for (auto _ : state) {
        const auto result = synthesizeParagraph(shared, state.range(0) != 0);
        wavBytes = result.audio.size();
        benchmark::DoNotOptimize(result.audio.data());
    }
    report(state, static_cast<double>((wavBytes - 44) / 2) / 24000.0,
           tessaro::testing::SyntheticBackend::secondsInModels() - modelBefore);
}
// The argument: de-essing off (0) or on (1). Wall time: the chunks are predicted on worker threads,
// whose CPU time the calling thread does not see.
BENCHMARK(BM_KokoroSynthesis)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_KokoroSynthesisPlainLoop(benchmark::State& state) {
    SynthesisSetup& shared = setup();
    // What the loop needs once: the lexicon and vocabulary loaded, and the voice's vector.
    shared.run([] { KokoroSynthesizer::loadSimplePhonemeDictionary(); });
    const auto vocabulary = tessaro::KokoroVocabulary::shared().getVocabulary();
    std::set<std::string> allowed;
    for (const auto& entry : vocabulary) allowed.insert(entry.first);
    const auto lexicons = KokoroSynthesizer::lexiconCache().lexicons();
    const std::vector<float> voice = KokoroSynthesizer::fetchVoiceEmbeddingData("af_heart", 1, 8).vector;

    size_t wavBytes = 0;
    const double modelBefore = tessaro::testing::SyntheticBackend::secondsInModels();
    for (auto _ : state) {
        const std::vector<uint8_t> wav = shared.run([&] {
            const auto chunks = tessaro::KokoroChunker::chunk(benchmarkParagraph, *lexicons.word,
                                                              *lexicons.caseSensitive, nullptr, longCapacity, false,
                                                              allowed, {}, std::nullopt);
            std::vector<float> samples;
            for (const tessaro::TextChunk& chunk : chunks) {
                const auto ids = KokoroSynthesizer::phonemesToInputIds(chunk.phonemes, vocabulary);
                const auto prediction =
                    KokoroSynthesizer::synthesizeChunk(chunk, ids, Variant::fifteenSecond, longCapacity, voice);
                samples.insert(samples.end(), prediction.samples.begin(), prediction.samples.end());
            }
            return tessaro::AudioWAV::data(samples, 24000);
        });
        wavBytes = wav.size();
        benchmark::DoNotOptimize(wav.data());
    }
    report(state, static_cast<double>((wavBytes - 44) / 2) / 24000.0,
           tessaro::testing::SyntheticBackend::secondsInModels() - modelBefore);
}
BENCHMARK(BM_KokoroSynthesisPlainLoop)
    ->Name("BM_KokoroSynthesis/vs:PlainLoop")
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
