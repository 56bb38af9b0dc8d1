/*
 * Drives a full Kokoro synthesis. The text is checked, the voice, models and dictionaries are made
 * ready, the chunker splits the text into phoneme chunks, and each chunk gets input ids, a model
 * variant and a token target. All chunks are predicted concurrently from arrays placed in the
 * shared pool beforehand. The results are put back in chunk order, joined with short linear
 * crossfades, peak-normalized, optionally de-essed and encoded as 24 kHz WAV. A speed other than 1
 * then resamples each chunk by skipping or repeating samples and encodes the WAV again.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/TaskGroup.h"
#include "platform/foundation/TextFormat.h"
#include "platform/ml/MultiArray.h"
#include "platform/text/Graphemes.h"
#include "speech/Shared/AudioWAV.h"
#include "speech/TTS/G2P/MultilingualG2PLanguage.h"
#include "speech/TTS/G2P/MultilingualG2PModel.h"
#include "speech/TTS/Kokoro/KokoroChunker.h"
#include "speech/TTS/Kokoro/KokoroModelCache.h"
#include "speech/TTS/Kokoro/KokoroSynthesizer+LexiconCache.h"
#include "speech/TTS/Kokoro/KokoroSynthesizer+MultiArrayPool.h"
#include "speech/TTS/Kokoro/KokoroSynthesizer+Results.h"
#include "speech/TTS/Kokoro/KokoroSynthesizer+VoiceEmbedding.h"
#include "speech/TTS/Kokoro/KokoroSynthesizer.h"
#include "speech/TTS/Kokoro/KokoroVocabulary.h"
#include "speech/TTS/Kokoro/TTSError.h"
#include "speech/TTS/Kokoro/TextChunk.h"
#include "speech/TTS/Kokoro/TtsConstants.h"
#include "speech/TTS/Kokoro/TtsModels.h"
#include "speech/TTS/Kokoro/TtsResourceDownloader.h"
#include "speech/TTS/Shared/AudioPostProcessor.h"

namespace tessaro {

namespace {

using platform::foundation::formatC;
using platform::ml::MultiArrayDataType;
using Variant = ModelNames::TTS::Variant;

constexpr int outputSampleRate = 24000;
// Used only to turn chunk lengths into frame counts for the logs: 24000 samples make 40 frames.
constexpr int64_t samplesPerFrame = 600;
// The longest overlap between neighbouring chunks when they are joined.
constexpr size_t maxCrossfadeSamples = 192;
// Automatic selection keeps a chunk on the 5-second variant up to this many ids, or up to the
// short capacity when that is smaller.
constexpr int automaticShortThreshold = 71;
// Speeds below speedFloor are raised to it, and a speed within speedTolerance of 1 skips
// resampling.
constexpr float speedFloor = 0.1f;
constexpr float speedTolerance = 0.01f;
constexpr float deEssingDb = -3;

std::string variantLabel(Variant variant) { return variant == Variant::fiveSecond ? "5s" : "15s"; }

std::vector<uint8_t> wavOf(const std::vector<float>& samples) { return AudioWAV::data(samples, outputSampleRate); }

// index records the chunk's position; results are sorted by it before joining.
struct ChunkSynthesisResult {
    size_t index = 0;
    KokoroSynthesizer::ChunkPrediction prediction;
};

bool isEnglish(const MultilingualG2PLanguage& language) {
    return language.kind() == MultilingualG2PLanguage::americanEnglish ||
           language.kind() == MultilingualG2PLanguage::britishEnglish;
}

// Arrays for every prediction of this run, so the concurrent chunks only rent.
void fillPool(const std::vector<KokoroSynthesizer::ChunkEntry>& entries, int embeddingDimension) {
    // Counts match what each synthesizeChunk call rents: one {1, 9} phase array and one {1, width}
    // style array per chunk, plus two {1, target} int32 arrays (ids and mask) per chunk with that
    // target. For example, three chunks with targets 64, 64 and 200 give four {1, 64} arrays and
    // two {1, 200} arrays.
    KokoroSynthesizer::MultiArrayPool& pool = KokoroSynthesizer::multiArrayPool();
    // At least one array of each kind, even for no entries.
    const int count = std::max(static_cast<int>(entries.size()), 1);
    pool.preallocate({1, 9}, MultiArrayDataType::float32, count, true);
    std::map<int, int> entriesPerTarget;
    for (const auto& entry : entries) ++entriesPerTarget[entry.chunkTemplate.targetTokens];
    for (const auto& [target, entryCount] : entriesPerTarget) {
        pool.preallocate({1, target}, MultiArrayDataType::int32, 2 * entryCount, false);
    }
    pool.preallocate({1, embeddingDimension}, MultiArrayDataType::float32, count, false);
}

std::vector<ChunkSynthesisResult> predictAll(const std::vector<KokoroSynthesizer::ChunkEntry>& entries,
                                             const std::map<int, KokoroSynthesizer::VoiceEmbeddingData>& embeddings) {
    const AppLogger& logger = KokoroSynthesizer::logger();
    const size_t total = entries.size();
    // hardware_concurrency may report 0, so at least one worker is used.
    const size_t cores = std::max<size_t>(std::thread::hardware_concurrency(), 1);
    platform::concurrency::TaskGroup<ChunkSynthesisResult> group(cores);
    for (size_t index = 0; index < total; ++index) {
        const KokoroSynthesizer::ChunkEntry& entry = entries[index];
        const std::string number = std::to_string(index + 1);
        // Embeddings are keyed by the chunk's number of input ids, not by its target; a missing
        // key throws while tasks are still being added.
        const auto embedding = embeddings.find(static_cast<int>(entry.inputIds.size()));
        if (embedding == embeddings.end()) {
            throw TTSError::processingFailed("Missing voice embedding for chunk " + number + " with " +
                                             std::to_string(entry.inputIds.size()) + " tokens");
        }
        // The task gets a pointer to the vector, so the embedding is not copied for each task.
        const std::vector<float>* vector = &embedding->second.vector;
        group.addTask([&logger, &entry, vector, index, number, total] {
            const KokoroSynthesizer::ChunkInfoTemplate& info = entry.chunkTemplate;
            logger.info("Processing chunk " + number + "/" + std::to_string(total) + ": " +
                        std::to_string(entry.chunk.words.size()) + " words");
            logger.info("Chunk " + number + " text: '" + info.text + "'");
            logger.info("Chunk " + number + " using Kokoro " + variantLabel(info.variant) + " model");
            return ChunkSynthesisResult{index, KokoroSynthesizer::synthesizeChunk(entry.chunk, entry.inputIds,
                                                                                  info.variant, info.targetTokens,
                                                                                  *vector)};
        });
    }
    return group.waitForAll();
}

KokoroSynthesizer::Diagnostics diagnosticsOf(const std::vector<KokoroSynthesizer::ChunkEntry>& entries,
                                             const KokoroSynthesizer::LexiconCache::Metrics& metrics,
                                             size_t sampleCount, size_t wavBytes) {
    KokoroSynthesizer::Diagnostics diagnostics;
    std::optional<std::filesystem::path> kokoroFolder;
    try {
        kokoroFolder = TtsModels::kokoroDirectory();
    } catch (const std::exception&) {
        // No cache root: the footprints are left out.
    }
    if (kokoroFolder) {
        for (const auto& entry : entries) {
            const Variant variant = entry.chunkTemplate.variant;
            // Each variant's folder is measured once, however many chunks use it.
            if (diagnostics.variantFootprints.count(variant) == 0) {
                diagnostics.variantFootprints[variant] =
                    KokoroSynthesizer::directorySize(*kokoroFolder / ModelNames::TTS::bundle(variant));
            }
        }
    }
    diagnostics.lexiconEntryCount = metrics.entryCount;
    // estimatedBytes counts UTF-16 code units, two bytes each.
    diagnostics.lexiconEstimatedBytes = int64_t{2} * metrics.estimatedBytes;
    // Four bytes per float sample.
    diagnostics.audioSampleBytes = static_cast<int64_t>(4 * sampleCount);
    diagnostics.outputWavBytes = static_cast<int64_t>(wavBytes);
    return diagnostics;
}

}  // namespace

KokoroSynthesizer::TokenCapacities KokoroSynthesizer::capacities(std::optional<Variant> variant) {
    if (variant) {
        // With a variant, both capacities are that variant's length, so whichever one is read
        // later gives the same value.
        const int length = tokenLength(*variant);
        return TokenCapacities{length, length};
    }
    // The two lengths are asked at once; children see the caller's model cache.
    platform::concurrency::TaskGroup<std::pair<Variant, int>> group;
    // The two results come back as pairs, so their order does not matter.
    for (const Variant each : {Variant(Variant::fiveSecond), Variant(Variant::fifteenSecond)}) {
        group.addTask([each] { return std::pair<Variant, int>(each, tokenLength(each)); });
    }
    TokenCapacities both;
    for (const auto& [each, length] : group.waitForAll()) {
        (each == Variant::fiveSecond ? both.shortCapacity : both.longCapacity) = length;
    }
    return both;
}

int KokoroSynthesizer::tokenBudget(std::optional<Variant> variant) {
    const TokenCapacities both = capacities(variant);
    // Both nullopt and fifteenSecond select the long capacity.
    return variant == Variant::fiveSecond ? both.shortCapacity : both.longCapacity;
}

// Worked example with capacities 5s = 100 and 15s = 250 and no preference: 60 ids gives 5s
// (threshold min(100, 71) = 71), 90 ids is promoted to 15s with a notice, and 300 ids throws. With
// a 5s preference, 120 ids throws instead of being promoted.
Variant KokoroSynthesizer::selectVariant(int tokenCount, std::optional<Variant> preference,
                                         const TokenCapacities& capacities) {
    const std::string count = std::to_string(tokenCount);
    const std::string shortText = std::to_string(capacities.shortCapacity);
    const std::string longText = std::to_string(capacities.longCapacity);
    if (preference) {
        const int capacity = capacities.capacity(*preference);
        if (tokenCount <= capacity) return *preference;
        throw TTSError::processingFailed("Chunk token count " + count + " exceeds " + variantLabel(*preference) +
                                         " capacity " + std::to_string(capacity));
    }
    if (tokenCount > capacities.longCapacity) {
        throw TTSError::processingFailed("Chunk token count " + count + " exceeds supported capacities (short=" +
                                         shortText + ", long=" + longText + ")");
    }
    const int threshold = std::min(capacities.shortCapacity, automaticShortThreshold);
    if (tokenCount <= threshold) return Variant::fiveSecond;
    logger().notice("Promoting chunk to Kokoro 15s variant: token count " + count + " exceeds short threshold=" +
                    std::to_string(threshold) + " (short capacity=" + shortText + ", long capacity=" + longText + ")");
    return Variant::fifteenSecond;
}

std::vector<KokoroSynthesizer::ChunkEntry> KokoroSynthesizer::buildChunkEntries(
    const std::vector<TextChunk>& chunks, const std::map<std::string, int32_t>& vocabulary,
    std::optional<Variant> preference, const TokenCapacities& capacities) {
    std::vector<ChunkEntry> entries;
    entries.reserve(chunks.size());
    for (size_t index = 0; index < chunks.size(); ++index) {
        const TextChunk& chunk = chunks[index];
        std::vector<int32_t> ids = phonemesToInputIds(chunk.phonemes, vocabulary);
        const int idCount = static_cast<int>(ids.size());
        const Variant variant = selectVariant(idCount, preference, capacities);
        // The target is the chosen variant's full capacity. selectVariant already guarantees
        // idCount ≤ target, so min(target, idCount) equals idCount.
        const int target = capacities.capacity(variant);
        ChunkInfoTemplate info{static_cast<int>(index),
                               chunk.text,
                               static_cast<int>(chunk.words.size()),
                               chunk.words,
                               chunk.atoms,
                               chunk.pauseAfterMs,
                               std::min(target, idCount),
                               variant,
                               target};
        entries.push_back(ChunkEntry{chunk, std::move(ids), std::move(info)});
    }
    logger().info(entries.size() == 1 ? std::string("Text fits in single chunk")
                                      : "Text split into " + std::to_string(entries.size()) + " chunks");
    return entries;
}

// Output sample j takes input sample floor(j · step). For example, 10 samples at speed 2.0 give 5
// samples (0, 2, 4, 6, 8), and at 0.5 give 20 samples, each input repeated. A speed near 1 or an
// empty input returns a copy unchanged.
std::vector<float> KokoroSynthesizer::adjustSamples(const std::vector<float>& samples, float factor) {
    const double step = std::max(factor, speedFloor);
    if (std::fabs(step - 1) < speedTolerance || samples.empty()) return samples;
    const auto count = static_cast<size_t>(std::ceil(static_cast<double>(samples.size()) / step));
    std::vector<float> adjusted;
    adjusted.reserve(count);
    for (size_t j = 0; j < count; ++j) {
        const auto source = static_cast<size_t>(std::floor(static_cast<double>(j) * step));
        // Stops if the floating-point index reaches past the end.
        if (source >= samples.size()) break;
        adjusted.push_back(samples[source]);
    }
    return adjusted;
}

// Besides the joined signal, the function keeps an unblended copy of every chunk and sums frames
// and prediction times.
KokoroSynthesizer::JoinedAudio KokoroSynthesizer::joinChunkAudio(std::vector<ChunkPrediction> chunksInOrder) {
    JoinedAudio joined;
    joined.chunkSamples.reserve(chunksInOrder.size());
    for (size_t index = 0; index < chunksInOrder.size(); ++index) {
        ChunkPrediction& chunk = chunksInOrder[index];
        const std::string number = std::to_string(index + 1);
        const std::vector<float>& samples = joined.chunkSamples.emplace_back(std::move(chunk.samples));
        logger().info("Chunk " + number + formatC(" model prediction latency: %.3fs", chunk.predictionTimeSeconds));
        const auto frames = static_cast<int64_t>(samples.size()) / samplesPerFrame;
        joined.frameTotal += frames;
        logger().info("Chunk " + number +
                      formatC(" duration: %.3fs (", static_cast<double>(samples.size()) / outputSampleRate) +
                      std::to_string(frames) + " frames)");
        std::vector<float>& out = joined.samples;
        // The first chunk gets no fade. Later fades are capped at 192 samples or the shorter side.
        // Worked example: a 1000-sample chunk after 5000 joined samples blends over 192 samples,
        // and out ends at 5000 + 808 = 5808.
        const size_t fade = index == 0 ? 0 : std::min({maxCrossfadeSamples, out.size(), samples.size()});
        const size_t base = out.size() - fade;
        for (size_t i = 0; i < fade; ++i) {
            // The ramp runs from 0 to 1 inclusive; with a single blended sample it is 1, so the
            // new chunk's sample wins.
            const float ramp = fade == 1 ? 1.0f : static_cast<float>(i) / static_cast<float>(fade - 1);
            out[base + i] = out[base + i] * (1 - ramp) + samples[i] * ramp;
        }
        out.insert(out.end(), samples.begin() + static_cast<std::ptrdiff_t>(fade), samples.end());
        joined.predictionTimeSeconds += chunk.predictionTimeSeconds;
    }
    return joined;
}

// Filters one chunk in place, in two passes. The first is a first-order section driven by the
// difference between neighbouring samples; it leaves sample 0 unchanged and needs at least 2
// samples. The second is a second-order section in transposed direct form II over every sample; it
// needs at least 3.
void KokoroSynthesizer::deEssChunkSamples(std::vector<float>& samples) {
    const size_t count = samples.size();
    if (count > 1) {
        float previous = samples[0];
        float y = 0;
        for (size_t i = 1; i < count; ++i) {
            const float x = samples[i];
            y = 0.9794857f * (y + x - previous);
            previous = x;
            samples[i] = y;
        }
    }
    if (count > 2) {
        constexpr float b0 = 0.84139514f, b1 = 0.085031606f, b2 = 0.14581876f;
        constexpr float a1 = -0.10106043f, a2 = 0.17330593f;
        float z1 = 0, z2 = 0;
        for (float& sample : samples) {
            const float x = sample;
            const float y = b0 * x + z1;
            z1 = b1 * x - a1 * y + z2;
            z2 = b2 * x - a2 * y;
            sample = y;
        }
    }
}

KokoroSynthesizer::SynthesisResult KokoroSynthesizer::synthesizeDetailed(
    const std::string& text, const std::string& voice, float voiceSpeed, std::optional<Variant> variantPreference,
    const std::vector<TtsPhoneticOverride>& phoneticOverrides, bool deEss) {
    // A speed that is not a number would reach a float-to-size conversion in the speed change.
    if (!std::isfinite(voiceSpeed)) {
        throw TTSError::processingFailed("voiceSpeed must be a finite number, got " +
                                         platform::foundation::describe(voiceSpeed));
    }
    const AppLogger& log = logger();
    log.info("Starting synthesis: '" + text + "'");
    log.info("Input length: " + std::to_string(platform::text::graphemeCount(text)) + " characters");
    log.info(std::string("Variant preference requested: ") +
             (variantPreference ? variantLabel(*variantPreference) : std::string("automatic")));

    ensureRequiredFiles();
    // Any download failure other than cancellation is swallowed; cancellation still propagates.
    if (!isVoiceEmbeddingLoaded(voice)) {
        try {
            TtsResourceDownloader::ensureVoiceEmbedding(voice);
        } catch (const platform::concurrency::CancellationError&) {
            throw;
        } catch (const std::exception&) {
            // The embedding preparation below reports what is missing.
        }
    }
    const std::optional<MultilingualG2PLanguage> language = MultilingualG2PLanguage::fromKokoroVoice(voice);
    std::optional<MultilingualG2PLanguage> multilingual;
    // Only a non-English voice passes a language to the chunker and needs the multilingual G2P
    // models; English voices and voices with no mapped language pass none.
    if (language && !isEnglish(*language)) {
        multilingual = language;
        MultilingualG2PModel::shared().ensureModelsAvailable();
    }
    loadModel(variantPreference);
    loadSimplePhonemeDictionary();
    validateTextHasDictionaryCoverage(text);
    const std::shared_ptr<KokoroModelCache> cache = requireModelCache();
    const KokoroVocabulary::Vocabulary vocabulary = KokoroVocabulary::shared().getVocabulary();
    const TokenCapacities both = capacities(variantPreference);

    const LexiconCache::Metrics metrics = lexiconCache().metrics();
    loadSimplePhonemeDictionary();
    const LexiconCache::Lexicons lexicons = lexiconCache().lexicons();
    std::set<std::string> allowed;
    // The allowed tokens are exactly the vocabulary's keys, so the chunker emits only phonemes
    // that phonemesToInputIds can map.
    for (const auto& entry : vocabulary) allowed.insert(entry.first);
    const std::shared_ptr<const TtsCustomLexicon> customLexicon = Context::customLexicon().get();
    // The long capacity bounds chunk size for the chunker.
    const std::vector<TextChunk> chunks =
        KokoroChunker::chunk(text, *lexicons.word, *lexicons.caseSensitive, customLexicon.get(), both.longCapacity,
                             false, allowed, phoneticOverrides, multilingual);
    if (chunks.empty()) throw TTSError::processingFailed("No valid words found in text");

    const std::vector<ChunkEntry> entries = buildChunkEntries(chunks, vocabulary, variantPreference, both);
    // The embedding width is needed both for the voice embeddings and for sizing the pooled style
    // arrays.
    const int embeddingDimension = cache->referenceEmbeddingDimension();
    const std::map<int, VoiceEmbeddingData> embeddings =
        prepareVoiceEmbeddingCache(voice, entries, embeddingDimension);
    fillPool(entries, embeddingDimension);
    log.info("Starting audio inference across " + std::to_string(entries.size()) + " chunk(s)");

    std::vector<ChunkSynthesisResult> results = predictAll(entries, embeddings);
    // The sort by index restores text order before the crossfade.
    std::sort(results.begin(), results.end(),
              [](const ChunkSynthesisResult& a, const ChunkSynthesisResult& b) { return a.index < b.index; });
    std::vector<ChunkPrediction> predictions;
    predictions.reserve(results.size());
    for (ChunkSynthesisResult& result : results) predictions.push_back(std::move(result.prediction));
    JoinedAudio joined = joinChunkAudio(std::move(predictions));

    // The joined audio and every chunk copy are divided by the joined peak, so the chunks share
    // its scale; all-zero audio is left unchanged.
    float peak = 0;
    for (const float sample : joined.samples) peak = std::max(peak, std::fabs(sample));
    if (peak > 0) {
        for (float& sample : joined.samples) sample /= peak;
        for (auto& chunk : joined.chunkSamples) {
            for (float& sample : chunk) sample /= peak;
        }
    }
    if (deEss) {
        // The joined audio goes through the shared post-processor, while each chunk copy gets
        // deEssChunkSamples.
        AudioPostProcessor::applyTtsPostProcessing(joined.samples, outputSampleRate, deEssingDb, false);
        for (auto& chunk : joined.chunkSamples) deEssChunkSamples(chunk);
    }
    std::vector<uint8_t> wav = wavOf(joined.samples);

    std::vector<ChunkInfo> infos;
    infos.reserve(entries.size());
    for (size_t index = 0; index < entries.size(); ++index) {
        // chunkSamples holds one entry per chunk in the same order as entries, because the
        // predictions were sorted.
        infos.push_back(entries[index].chunkTemplate.withSamples(std::move(joined.chunkSamples[index])));
    }
    log.notice(formatC("Total model prediction time: %.3fs for ", joined.predictionTimeSeconds) +
               std::to_string(entries.size()) + " chunk(s), " + std::to_string(joined.frameTotal) + " total " +
               (joined.frameTotal == 1 ? "frame" : "frames"));
    const Diagnostics diagnostics = diagnosticsOf(entries, metrics, joined.samples.size(), wav.size());

    // The adjusted WAV is built from the resampled chunk copies placed end to end. It carries the
    // per-chunk processing, not the crossfade or the joined-signal post-processing. updating
    // replaces the sample and WAV byte counts in the diagnostics.
    const float speed = std::max(voiceSpeed, speedFloor);
    if (std::fabs(speed - 1) < speedTolerance) return SynthesisResult{std::move(wav), std::move(infos), diagnostics};
    std::vector<float> concatenated;
    for (ChunkInfo& info : infos) {
        info.samples = adjustSamples(info.samples, speed);
        concatenated.insert(concatenated.end(), info.samples.begin(), info.samples.end());
    }
    std::vector<uint8_t> adjustedWav = wavOf(concatenated);
    const Diagnostics adjusted =
        diagnostics.updating(static_cast<int64_t>(4 * concatenated.size()), static_cast<int64_t>(adjustedWav.size()));
    return SynthesisResult{std::move(adjustedWav), std::move(infos), adjusted};
}

std::vector<uint8_t> KokoroSynthesizer::synthesize(const std::string& text, const std::string& voice,
                                                   float voiceSpeed, std::optional<Variant> variantPreference,
                                                   const std::vector<TtsPhoneticOverride>& phoneticOverrides,
                                                   bool deEss) {
    // The measured time covers every step of synthesizeDetailed, including resource loading and
    // downloads, not only the predictions.
    const auto start = std::chrono::steady_clock::now();
    SynthesisResult result = synthesizeDetailed(text, voice, voiceSpeed, variantPreference, phoneticOverrides, deEss);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    logger().info(formatC("Total synthesis time: %.3fs for ", elapsed.count()) +
                  std::to_string(platform::text::graphemeCount(text)) + " characters");
    return std::move(result.audio);
}

}  // namespace tessaro
