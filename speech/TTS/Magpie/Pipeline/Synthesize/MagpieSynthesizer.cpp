/*
 * Turns text into audio through the Magpie models. synthesizeFrames runs the text encoder, then
 * prefills one decoder cache with the speaker's context, plus a second cache with a silent speaker
 * when cfgScale is not 1. It then loops the decoder step and the local sampler, producing one
 * frame of codes per step, until an end code or a step limit, and returns the codes as one row per
 * codebook. The text overload of synthesize splits the input into chunks. It generates each
 * chunk's frames while the nanocodec decodes the previous chunk on a detached task, then joins the
 * audio with pauses. synthesizeStream does the same with a producer task and yields each chunk's
 * audio as soon as it is decoded.
 */
#include "speech/TTS/Magpie/Pipeline/Synthesize/MagpieSynthesizer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/DetachedTask.h"
#include "platform/concurrency/TaskContext.h"
#include "platform/foundation/TextFormat.h"
#include "platform/ml/Float16.h"
#include "platform/text/Graphemes.h"
#include "speech/Shared/Error.h"
#include "speech/TTS/Magpie/LocalTransformer/MagpieLocalSampler.h"
#include "speech/TTS/Magpie/MagpieConstants.h"
#include "speech/TTS/Magpie/MagpieError.h"
#include "speech/TTS/Magpie/Pipeline/Synthesize/MagpieNanocodec.h"
#include "speech/TTS/Magpie/Pipeline/Synthesize/MagpiePrefill.h"

namespace tessaro {

using platform::concurrency::DetachedTask;
using platform::foundation::formatC;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::Float16;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

using WallClock = std::chrono::steady_clock;

// Elapsed seconds on the steady clock, which never jumps with wall-time changes.
double secondsSince(WallClock::time_point start) {
    return std::chrono::duration<double>(WallClock::now() - start).count();
}

// What the loop and the sampler assume of the constants, checked before any model runs.
void requireFittingConstants(const MagpieConstantsBundle& bundle, const std::vector<float>& speakerRow) {
    // fillAudioEmbed reads tables[c] for every codebook c and the prefill reads the whole speaker
    // row, so both sizes are checked before any model runs.
    const MagpieModelConfig& config = bundle.config;
    const int64_t expected = static_cast<int64_t>(config.speakerContextLength) * config.dModel;
    if (static_cast<int64_t>(speakerRow.size()) != expected) {
        throw MagpieError::inferenceFailed("synthesize", "speaker embedding holds " +
                                                             std::to_string(speakerRow.size()) + " values, expected " +
                                                             std::to_string(expected));
    }
    if (static_cast<int64_t>(bundle.audioEmbeddings.size()) < config.numCodebooks) {
        throw MagpieError::inferenceFailed("synthesize", std::to_string(bundle.audioEmbeddings.size()) +
                                                             " audio embedding tables for " +
                                                             std::to_string(config.numCodebooks) + " codebooks");
    }
}

// The value of one nanocodec job.
struct NanocodecJobResult {
    // Lets the collector put samples into their chunk's slot whatever order the jobs are awaited
    // in.
    size_t chunkIndex = 0;
    std::vector<float> samples;
    double seconds = 0;
};

// The item the stream's producer hands its consumer.
struct ProducedFrames {
    // The index lets the consumer tell which chunk is the final one.
    size_t index = 0;
    ChunkFrames frames;
    MagpieTextChunk chunk;
};

// A new MagpieNanocodec is built on each call, so its window is read again from the model
// description every time.
std::vector<float> decodeFrames(const platform::ml::Model& model, int numCodebooks,
                                const std::vector<std::vector<int32_t>>& rows) {
    return MagpieNanocodec(model, numCodebooks, MagpieConstants::codecSamplesPerFrame).decode(rows);
}

// The job owns its rows and its handle on the model; dropping the handle waits for its end.
DetachedTask<NanocodecJobResult> startNanoChunkTask(platform::ml::Model model, int numCodebooks,
                                                    std::vector<std::vector<int32_t>> rows, size_t chunkIndex) {
    // Rows and the model handle are moved into the task, so the caller's rows are consumed.
    return DetachedTask<NanocodecJobResult>(
        [model = std::move(model), numCodebooks, rows = std::move(rows), chunkIndex] {
            const auto start = WallClock::now();
            std::vector<float> samples = decodeFrames(model, numCodebooks, rows);
            return NanocodecJobResult{chunkIndex, std::move(samples), secondsSince(start)};
        });
}

DetachedTask<std::vector<float>> startNanoFramesTask(platform::ml::Model model, int numCodebooks,
                                                     std::vector<std::vector<int32_t>> rows) {
    return DetachedTask<std::vector<float>>(
        [model = std::move(model), numCodebooks, rows = std::move(rows)] {
            return decodeFrames(model, numCodebooks, rows);
        });
}

// Pause samples at the output rate, truncated; nothing for a pause of 0 or less.
size_t pauseSamples(int pauseAfterMs) {
    if (pauseAfterMs <= 0) return 0;
    // The multiplication is done in int64 before dividing, so a long pause cannot overflow int; at
    // a rate of 24000, 250 ms gives 6000 samples.
    return static_cast<size_t>(static_cast<int64_t>(pauseAfterMs) * MagpieConstants::audioSampleRate / 1000);
}

// Scales to the peak target; NaN never counts as the peak, silence is left alone.
void peakNormalize(std::vector<float>& samples) {
    float peak = 0.0f;
    for (const float sample : samples) {
        // A NaN compares false here, so it never raises the peak.
        if (std::fabs(sample) > peak) peak = std::fabs(sample);
    }
    // `!(peak > 0)` returns early for all-zero audio, so no division by zero follows.
    if (samples.empty() || !(peak > 0.0f)) return;
    const float scale = MagpieConstants::peakTarget / peak;
    for (float& sample : samples) sample *= scale;
}

void addFrameTimings(MagpieSynthesisTimings& timings, const ChunkFrames& frames) {
    timings.textEncoderSeconds += frames.textEncoderSeconds;
    timings.prefillSeconds += frames.prefillSeconds;
    timings.arLoopSeconds += frames.arLoopSeconds;
    timings.decoderStepSeconds += frames.decoderStepSeconds;
    timings.samplerSeconds += frames.samplerSeconds;
}

std::string chunkerLine(std::string_view text, size_t chunkCount, MagpieLanguage language) {
    // Length is counted in graphemes, not bytes.
    return std::to_string(chunkCount) + " chunk(s) from " + std::to_string(platform::text::graphemeCount(text)) +
           "-char input (lang=" + std::string(rawValue(language)) + ")";
}

}  // namespace

MagpieSynthesizer::MagpieSynthesizer(std::shared_ptr<MagpieModelStore> store, std::shared_ptr<MagpieTokenizer> tokenizer)
    : store_(std::move(store)), tokenizer_(std::move(tokenizer)) {}

MagpieSynthesisResult MagpieSynthesizer::synthesize(std::string_view text, MagpieSpeaker speaker,
                                                    MagpieLanguage language, const MagpieSynthesisOptions& options) {
    const std::vector<MagpieTextChunk> chunks = MagpieChunker::chunk(text, language);
    logger_.info("Chunker produced " + chunkerLine(text, chunks.size(), language));
    // The whole input, as it stands, when there is nothing to cut.
    if (chunks.size() < 2) return synthesize(tokenizer_->tokenize(text, language, options), speaker, options);

    const platform::ml::Model nanocodec = store_->nanocodecDecoder();
    const int numCodebooks = store_->constants()->config.numCodebooks;
    MagpieSynthesisOptions chunkOptions = options;
    // Per-chunk normalization is off so chunks keep their relative loudness; the joined audio is
    // normalized once at the end.
    chunkOptions.peakNormalize = false;
    MagpieSynthesisResult result;
    // One slot per chunk, filled by collect from each job's chunkIndex.
    std::vector<std::vector<float>> slots(chunks.size());
    const auto collect = [&](DetachedTask<NanocodecJobResult>& job) {
        NanocodecJobResult done = job.value();
        slots[done.chunkIndex] = std::move(done.samples);
        result.timings.nanocodecSeconds += done.seconds;
    };
    // A failure unwinds through the jobs' handles, which wait for them: no job outlives the call.
    std::optional<DetachedTask<NanocodecJobResult>> pending;
    for (size_t k = 0; k < chunks.size(); ++k) {
        const MagpieTextChunk& chunk = chunks[k];
        logger_.info("Synthesizing chunk " + std::to_string(k + 1) + "/" + std::to_string(chunks.size()) + " (" +
                     std::to_string(platform::text::graphemeCount(chunk.text)) + " chars, est " +
                     std::to_string(chunk.estimatedCodes) + " codes)");
        ChunkFrames frames = synthesizeFrames(tokenizer_->tokenize(chunk.text, language, chunkOptions), speaker,
                                              chunkOptions);
        result.codeCount += frames.numFrames;
        addFrameTimings(result.timings, frames);
        // This is overwritten on every chunk, so the result reflects the last chunk only.
        result.finishedOnEos = frames.finishedOnEos;
        // The next job starts before the previous one is awaited, so decoding overlaps generation.
        DetachedTask<NanocodecJobResult> job =
            startNanoChunkTask(nanocodec, numCodebooks, std::move(frames.codebookRows), k);
        // With 3 chunks: job 0 starts; then chunk 1's frames are generated, job 1 starts, and job
        // 0 is collected; then chunk 2 is generated, job 2 starts, and job 1 is collected. At most
        // two jobs are alive at once.
        if (pending) collect(*pending);
        pending.emplace(std::move(job));
    }
    // There are at least 2 chunks here, so pending is always set.
    collect(*pending);

    result.samples = joinChunkAudio(slots, chunks);
    if (options.peakNormalize) peakNormalize(result.samples);
    return result;
}

MagpieSynthesisResult MagpieSynthesizer::synthesize(const MagpiePhonemeTokens& phonemes, MagpieSpeaker speaker,
                                                    const MagpieSynthesisOptions& options) {
    return synthesize(tokenizer_->pad(phonemes), speaker, options);
}

MagpieSynthesisResult MagpieSynthesizer::synthesize(const MagpieTokenizedText& tokenized, MagpieSpeaker speaker,
                                                    const MagpieSynthesisOptions& options) {
    ChunkFrames frames = synthesizeFrames(tokenized, speaker, options);
    const platform::ml::Model nanocodec = store_->nanocodecDecoder();
    const int numCodebooks = store_->constants()->config.numCodebooks;
    MagpieSynthesisResult result;
    const auto start = WallClock::now();
    // Timed separately because the nanocodec is not part of the frame timings added below.
    result.samples = decodeFrames(nanocodec, numCodebooks, frames.codebookRows);
    result.timings.nanocodecSeconds = secondsSince(start);
    logger_.info("nanocodec done in " + formatC("%.0f", result.timings.nanocodecSeconds * 1000) + "ms");
    if (options.peakNormalize) peakNormalize(result.samples);
    result.codeCount = frames.numFrames;
    result.finishedOnEos = frames.finishedOnEos;
    addFrameTimings(result.timings, frames);
    return result;
}

void MagpieSynthesizer::warmup() {
    // Options are pinned so warmup is deterministic: topK 1 and seed 0 fix the sampling, and
    // cfgScale 1 skips the unconditional pass.
    MagpieSynthesisOptions options;
    options.temperature = 1.0f;
    options.topK = 1;
    options.maxSteps = 16;
    // Above maxSteps: the end code is never allowed, so exactly 16 frames come out.
    options.minFrames = 32;
    options.cfgScale = 1.0f;
    options.seed = 0;
    options.peakNormalize = false;
    options.allowIpaOverride = false;
    const ChunkFrames frames =
        synthesizeFrames(tokenizer_->tokenize(".", MagpieLanguage::english, options), MagpieSpeaker::john, options);
    const int numCodebooks = store_->constants()->config.numCodebooks;
    // The audio is discarded; the call only exercises the nanocodec.
    decodeFrames(store_->nanocodecDecoder(), numCodebooks, frames.codebookRows);
    logger_.info("Warmup complete (text_encoder + prefill + decoder_step + nanocodec)");
}

MagpieSynthesizer::AudioChunkStream MagpieSynthesizer::synthesizeStream(std::string text, MagpieSpeaker speaker,
                                                                        MagpieLanguage language,
                                                                        const MagpieSynthesisOptions& options) {
    auto [stream, continuation] = AudioChunkStream::makeStream();
    // The stop source links the producer (through its token) with the termination handler, which
    // can request a stop.
    std::stop_source cancellation;
    // The task lives in a shared_ptr; the termination handler holds only a weak reference, so it
    // never keeps the task alive.
    auto task = std::make_shared<DetachedTask<void>>(
        [self = shared_from_this(), text = std::move(text), speaker, language, options, continuation,
         stop = cancellation.get_token()]() mutable {
            try {
                self->produceStream(text, speaker, language, options, continuation, stop);
                // Finishing in both branches means the consumer always sees an end, either normal
                // or carrying the exception.
                continuation.finish();
            } catch (...) {
                continuation.finish(std::current_exception());
            }
        });
    continuation.onTermination(
        [cancellation, weakTask = std::weak_ptr(task)](platform::concurrency::StreamTermination reason) mutable {
            // Only cancellation stops the work; a normal finish needs no action.
            if (reason != platform::concurrency::StreamTermination::cancelled) return;
            cancellation.request_stop();
            if (const auto running = weakTask.lock()) running->cancel();
        });
    // The last consumer handle waits for the stream's threads: its task joins the producer and
    // the nanocodec job before it ends.
    continuation.onConsumerGone([task] { task->join(); });
    return std::move(stream);
}

void MagpieSynthesizer::produceStream(const std::string& text, MagpieSpeaker speaker, MagpieLanguage language,
                                      const MagpieSynthesisOptions& options,
                                      AudioChunkStream::Continuation& continuation,
                                      const std::stop_token& streamCancellation) {
    // Streaming chunking caps the first chunk so the first audio arrives sooner.
    const std::vector<MagpieTextChunk> chunks =
        MagpieChunker::chunkForStreaming(text, language, MagpieChunker::streamingFirstChunkCap);
    logger_.info("[stream] chunker produced " + chunkerLine(text, chunks.size(), language));
    // No chunks means no audio; the caller then finishes the stream empty.
    if (chunks.empty()) return;
    const platform::ml::Model nanocodec = store_->nanocodecDecoder();
    const int numCodebooks = store_->constants()->config.numCodebooks;

    auto [frameStream, frameContinuation] = platform::concurrency::AsyncStream<ProducedFrames>::makeStream();
    MagpieSynthesisOptions chunkOptions = options;
    chunkOptions.peakNormalize = false;
    // The producer generates frames for every chunk on its own task, while this thread decodes
    // them; the frame stream hands them over in chunk order.
    DetachedTask<void> producer([self = shared_from_this(), chunks, language, speaker, chunkOptions,
                                 frames = std::move(frameContinuation), streamCancellation]() mutable {
        try {
            for (size_t index = 0; index < chunks.size(); ++index) {
                // Both the stream's token and the task's own cancellation are checked before each
                // chunk, so a chunk already being generated runs to its end.
                if (streamCancellation.stop_requested()) throw platform::concurrency::CancellationError();
                platform::concurrency::checkCancellation();
                const MagpieTokenizedText tokenized =
                    self->tokenizer_->tokenize(chunks[index].text, language, chunkOptions);
                frames.yield({index, self->synthesizeFrames(tokenized, speaker, chunkOptions), chunks[index]});
            }
            frames.finish();
        } catch (...) {
            frames.finish(std::current_exception());
        }
    });

    size_t yielded = 0;
    try {
        while (std::optional<ProducedFrames> item = frameStream.next()) {
            platform::concurrency::checkCancellation();
            // value() waits right away, so decoding does not overlap this thread's work; it
            // overlaps only the producer generating the next chunk.
            std::vector<float> samples =
                startNanoFramesTask(nanocodec, numCodebooks, std::move(item->frames.codebookRows)).value();
            // The fade comes before the pause is appended, so it shapes the speech edges and not
            // the trailing zeros.
            applyEdgeFade(samples, MagpieConstants::audioSampleRate);
            const bool isFinal = item->index + 1 == chunks.size();
            // As in joinChunkAudio, the final chunk gets no trailing pause.
            if (!isFinal) samples.resize(samples.size() + pauseSamples(item->chunk.pauseAfterMs));
            continuation.yield(MagpieAudioChunk{std::move(samples), MagpieConstants::audioSampleRate,
                                                static_cast<int>(item->index), isFinal, item->chunk.text,
                                                item->frames.numFrames, item->frames.finishedOnEos});
            ++yielded;
        }
    } catch (...) {
        // The producer is cancelled before the exception leaves, so it stops generating chunks
        // nobody will decode.
        producer.cancel();
        throw;
    }
    // Reached when the frame stream ended before every chunk was handed over.
    if (yielded < chunks.size()) {
        logger_.warning("[stream] producer ended early: " + std::to_string(yielded) + "/" +
                        std::to_string(chunks.size()) + " chunks yielded");
    }
    producer.cancel();
}

std::vector<float> MagpieSynthesizer::joinChunkAudio(const std::vector<std::vector<float>>& slots,
                                                    const std::vector<MagpieTextChunk>& chunks) {
    // With 3 chunks, pauses follow chunks 0 and 1 only.
    const auto pauseAfter = [&](size_t k) { return k + 1 < chunks.size() ? pauseSamples(chunks[k].pauseAfterMs) : 0; };
    size_t total = 0;
    // The total is computed first so the output is allocated once.
    for (size_t k = 0; k < slots.size(); ++k) total += slots[k].size() + pauseAfter(k);
    std::vector<float> samples;
    samples.reserve(total);
    for (size_t k = 0; k < slots.size(); ++k) {
        samples.insert(samples.end(), slots[k].begin(), slots[k].end());
        // Growing the vector appends zeros, which form the pause.
        samples.resize(samples.size() + pauseAfter(k));
    }
    return samples;
}

void MagpieSynthesizer::applyEdgeFade(std::vector<float>& samples, int sampleRate) {
    const size_t count = samples.size();
    // The fade lasts 5 ms, capped at half the samples so the two ramps never overlap. At 24000 Hz
    // that is 120 samples; a 100-sample chunk gets 50.
    const size_t n = std::min(count / 2, static_cast<size_t>(std::max(sampleRate, 0)) * 5 / 1000);
    for (size_t i = 0; i < n; ++i) {
        // The gain rises from 0 to (n - 1) / n, so the first and last samples become zero.
        const float gain = static_cast<float>(i) / static_cast<float>(n);
        samples[i] *= gain;
        samples[count - 1 - i] *= gain;
    }
}

ChunkFrames MagpieSynthesizer::synthesizeFrames(const MagpieTokenizedText& tokenized, MagpieSpeaker speaker,
                                                const MagpieSynthesisOptions& options) {
    // Each call fetches the constants and models from the store; the shared_ptrs keep them alive
    // for the whole call.
    const std::shared_ptr<const MagpieConstantsBundle> bundle = store_->constants();
    const std::shared_ptr<const MagpieLocalTransformerWeights> weights = store_->localTransformer();
    const platform::ml::Model textEncoder = store_->textEncoder();
    const platform::ml::Model decoderStep = store_->decoderStep();
    const MagpieModelConfig& config = bundle->config;
    const int speakerIndex = rawValue(speaker);
    if (speakerIndex < 0 || static_cast<size_t>(speakerIndex) >= bundle->speakerEmbeddings.size()) {
        throw MagpieError::invalidSpeakerIndex(speakerIndex);
    }
    const std::vector<float>& speakerRow = bundle->speakerEmbeddings[static_cast<size_t>(speakerIndex)];
    requireFittingConstants(*bundle, speakerRow);
    const int dModel = config.dModel;
    // The aliasing shared_ptr shares ownership of the bundle while pointing at its
    // audioEmbeddings, so the tables live as long as the sampler holds them.
    const MagpieLocalSampler sampler(MagpieLocalTransformer(*weights),
                                     std::shared_ptr<const MagpieLocalSampler::EmbeddingTables>(
                                         bundle, &bundle->audioEmbeddings));
    ChunkFrames result;

    const auto encoderStart = WallClock::now();
    auto [encoderOutput, encoderMask] = runTextEncoder(tokenized, MagpieConstants::maxTextLength, textEncoder);
    result.textEncoderSeconds = secondsSince(encoderStart);
    logger_.info("text_encoder done in " + formatC("%.0f", result.textEncoderSeconds * 1000) + "ms");

    // The unconditional pass runs only when cfgScale differs from exactly 1.
    const bool guidance = options.cfgScale != 1.0f;
    std::optional<std::pair<MultiArray, MultiArray>> unconditional;
    if (guidance) {
        unconditional = MagpiePrefill::makeUnconditional(encoderOutput.shape(), MagpieConstants::maxTextLength);
    }
    MagpieKvCache cache(config.numDecoderLayers, config.maxCacheLength, config.numHeads, config.headDim);
    std::optional<MagpieKvCache> uncondCache;
    // The second cache needs the same dimensions because both passes run the same decoder step
    // model.
    if (guidance) uncondCache.emplace(config.numDecoderLayers, config.maxCacheLength, config.numHeads, config.headDim);

    const auto prefillStart = WallClock::now();
    const MagpiePrefill prefill(decoderStep);
    // A zero embedding of the same length stands for no speaker in the unconditional prefill.
    const std::vector<float> silentSpeaker(speakerRow.size(), 0.0f);
    const int context = config.speakerContextLength;
    // The batched prefill model is used when the store has one; otherwise the step-by-step loop
    // runs.
    if (store_->hasDecoderPrefill()) {
        const platform::ml::Model decoderPrefill = store_->decoderPrefill();
        prefill.prefillFast(decoderPrefill, speakerRow, context, dModel, encoderOutput, encoderMask, cache);
        if (guidance) {
            prefill.prefillFast(decoderPrefill, silentSpeaker, context, dModel, unconditional->first,
                                unconditional->second, *uncondCache);
        }
        result.prefillSeconds = secondsSince(prefillStart);
        logger_.info("Prefill done in " + formatC("%.2f", result.prefillSeconds) + "s (fast batched)");
    } else {
        prefill.prefill(speakerRow, context, dModel, encoderOutput, encoderMask, cache);
        if (guidance) {
            prefill.prefill(silentSpeaker, context, dModel, unconditional->first, unconditional->second, *uncondCache);
        }
        result.prefillSeconds = secondsSince(prefillStart);
        logger_.info("Prefill done in " + formatC("%.2f", result.prefillSeconds) + "s (slow loop)");
    }

    // The first input frame holds the BOS code in every codebook.
    std::vector<int32_t> codes(static_cast<size_t>(config.numCodebooks), config.audioBosId);
    MagpieSamplerRng rng(options.seed);
    MultiArray audioEmbed({1, 1, dModel}, MultiArrayDataType::float32);
    MultiArray hiddenBacking({1, 1, dModel}, MultiArrayDataType::float16);
    std::optional<MultiArray> uncondBacking;
    if (guidance) uncondBacking.emplace(std::vector<int64_t>{1, 1, dModel}, MultiArrayDataType::float16);
    std::vector<float> hidden(static_cast<size_t>(dModel));
    std::vector<float> uncondHidden(static_cast<size_t>(dModel));
    std::vector<std::vector<int32_t>> frames;
    // Past the cache's last position the decoder would write outside it.
    const int freePositions = std::max(0, config.maxCacheLength - cache.position());
    const int requestedSteps = std::max(0, options.maxSteps);
    const int stepLimit = std::min(requestedSteps, freePositions);
    frames.reserve(static_cast<size_t>(stepLimit));
    int64_t decoderNanoseconds = 0;
    int64_t samplerNanoseconds = 0;
    const auto loopStart = WallClock::now();
    for (int step = 0; step < stepLimit; ++step) {
        // Each step embeds the previous frame's codes, runs the conditional decoder step and, with
        // guidance, the unconditional one, then samples the next frame from both hidden states.
        fillAudioEmbed(audioEmbed, codes, bundle->audioEmbeddings, dModel);
        const auto stepStart = WallClock::now();
        runDecoderStep({audioEmbed, encoderOutput, encoderMask}, cache, hiddenBacking, dModel, decoderStep, hidden);
        if (guidance) {
            runDecoderStep({audioEmbed, unconditional->first, unconditional->second}, *uncondCache, *uncondBacking,
                           dModel, decoderStep, uncondHidden);
        }
        const auto sampleStart = WallClock::now();
        decoderNanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(sampleStart - stepStart).count();
        std::optional<std::span<const float>> uncond;
        if (guidance) uncond = std::span<const float>(uncondHidden);
        // The flag marks steps below minFrames; warmup relies on it to keep the end code from
        // being sampled.
        codes = sampler.sample(hidden, uncond, step < options.minFrames, options, rng);
        samplerNanoseconds +=
            std::chrono::duration_cast<std::chrono::nanoseconds>(WallClock::now() - sampleStart).count();
        // An end code in any codebook counts.
        const bool hasEos = std::find(codes.begin(), codes.end(), config.audioEosId) != codes.end();
        // The frame holding the end code is not kept.
        if (hasEos && step >= options.minFrames) {
            logger_.info("EOS at step " + std::to_string(step));
            result.finishedOnEos = true;
            break;
        }
        frames.push_back(codes);
    }
    // The warning fires only when the cache, not maxSteps, limited the loop.
    if (!result.finishedOnEos && stepLimit < requestedSteps) {
        logger_.warning("Stopped after " + std::to_string(stepLimit) + " steps: maxSteps " +
                        std::to_string(requestedSteps) + " exceeds the " + std::to_string(freePositions) +
                        " cache positions left after the prefill");
    }
    // For example, an end code at step 0 with minFrames 0 leaves no frames and throws here.
    if (frames.empty()) throw MagpieError::inferenceFailed("synthesize", "no audio frames generated");

    result.numFrames = static_cast<int>(frames.size());
    result.arLoopSeconds = secondsSince(loopStart);
    result.decoderStepSeconds = static_cast<double>(decoderNanoseconds) / 1e9;
    result.samplerSeconds = static_cast<double>(samplerNanoseconds) / 1e9;
    // The guard avoids dividing by zero in the per-second and per-step figures.
    if (result.arLoopSeconds > 0) {
        const double count = result.numFrames;
        const double decoderMs = result.decoderStepSeconds * 1000;
        const double samplerMs = result.samplerSeconds * 1000;
        logger_.info("AR loop: " + std::to_string(result.numFrames) + " frames in " +
                     formatC("%.2f", result.arLoopSeconds) + "s (" + formatC("%.1f", count / result.arLoopSeconds) +
                     " fps) decoder=" + formatC("%.0f", decoderMs) + "ms (" + formatC("%.1f", decoderMs / count) +
                     "ms/step) sampler=" + formatC("%.0f", samplerMs) + "ms (" + formatC("%.1f", samplerMs / count) +
                     "ms/step)");
    }
    // Transposes frames[t][c] into rows[c][t]; 8 codebooks × 100 frames become 8 rows of 100
    // codes.
    result.codebookRows.assign(static_cast<size_t>(config.numCodebooks), std::vector<int32_t>(frames.size()));
    for (size_t t = 0; t < frames.size(); ++t) {
        for (size_t c = 0; c < result.codebookRows.size(); ++c) result.codebookRows[c][t] = frames[t][c];
    }
    return result;
}

std::pair<MultiArray, MultiArray> MagpieSynthesizer::runTextEncoder(const MagpieTokenizedText& tokenized,
                                                                    int maxTextLen,
                                                                    const platform::ml::Model& model) const {
    MultiArray tokens({1, maxTextLen}, MultiArrayDataType::int32);
    MultiArray mask({1, maxTextLen}, MultiArrayDataType::float32);
    const auto length = static_cast<size_t>(maxTextLen);
    // Ids past maxTextLen are dropped; slots past a shorter input are left as constructed.
    std::copy_n(tokenized.paddedIds.begin(), std::min(length, tokenized.paddedIds.size()), tokens.data<int32_t>());
    std::copy_n(tokenized.mask.begin(), std::min(length, tokenized.mask.size()), mask.data<float>());
    const DictionaryFeatureProvider outputs = model.prediction(DictionaryFeatureProvider{
        {"text_tokens", tokens},
        {"text_mask", mask},
    });
    const MultiArray* encoderOutput = outputs.multiArrayPointer("encoder_output");
    if (!encoderOutput) throw MagpieError::inferenceFailed("text_encoder", "missing encoder_output key");
    // The mask sent to the encoder is returned, so the decoder gets the same mask.
    return {*encoderOutput, std::move(mask)};
}

void MagpieSynthesizer::runDecoderStep(const DecoderInputs& inputs, MagpieKvCache& cache, MultiArray& hiddenBacking,
                                       int dModel, const platform::ml::Model& model, std::vector<float>& hidden) const {
    DictionaryFeatureProvider features{
        {"audio_embed", inputs.audioEmbed},
        {"encoder_output", inputs.encoderOutput},
        {"encoder_mask", inputs.encoderMask},
    };
    cache.addInputs(features);
    bool backed = false;
    // On the first try, the model writes the new cache and hidden state straight into the cache's
    // back set and hiddenBacking.
    if (cache.useOutputBackings) {
        platform::ml::PredictionOptions options;
        cache.addOutputBackings(options.outputBackings);
        options.outputBackings.insert_or_assign(MagpieKvCache::decoderHiddenKey, hiddenBacking);
        try {
            model.prediction(features, options);
            // The swap happens only after a successful prediction, so the new arrays become the
            // front.
            cache.swapBackings();
            backed = true;
        } catch (const std::exception& error) {
            // The flag belongs to this cache, so the unconditional cache tries backings on its
            // own.
            cache.useOutputBackings = false;
            logger_.debug("decoder_step outputBackings rejected (" + describeError(error) +
                          "); switching to fresh-alloc fallback for the rest of the run");
        }
    }
    if (!backed) {
        // On the fallback, fresh outputs are absorbed and the hidden state is copied into
        // hiddenBacking, so the conversion below serves both paths.
        const DictionaryFeatureProvider outputs = model.prediction(features);
        cache.absorbOutputs(outputs);
        const MultiArray* output = outputs.multiArrayPointer(MagpieKvCache::decoderHiddenKey);
        if (!output) throw MagpieError::inferenceFailed("decoder_step", "missing hidden output key input");
        if (output->dataType() != MultiArrayDataType::float16 || output->count() != hiddenBacking.count()) {
            throw MagpieError::inferenceFailed(
                "decoder_step", "decoder hidden mismatch (dtype=" + std::to_string(rawValue(output->dataType())) +
                                    " count=" + std::to_string(output->count()) +
                                    " expected=" + std::to_string(hiddenBacking.count()) + ")");
        }
        platform::ml::copyElements(*output, hiddenBacking);
    }
    // Converts the dModel float16 values of the hidden state into the float vector passed to the
    // sampler.
    platform::ml::convertFloat16ToFloat(hiddenBacking.data<Float16>(), hidden.data(), static_cast<size_t>(dModel));
}

void MagpieSynthesizer::fillAudioEmbed(MultiArray& audioEmbed, std::span<const int32_t> codes,
                                       const std::vector<std::vector<float>>& tables, int dModel) {
    // The result is the mean of one embedding row per codebook: with 8 codebooks, the 8 rows are
    // summed and scaled by 1/8.
    float* sum = audioEmbed.data<float>();
    std::fill_n(sum, dModel, 0.0f);
    const auto width = static_cast<size_t>(dModel);
    for (size_t c = 0; c < codes.size(); ++c) {
        const std::vector<float>& table = tables[c];
        const auto row = static_cast<size_t>(codes[c]) * width;
        // codes[c] < 0 is tested first, so the wrapped offset of a negative code is never used;
        // the second test rejects rows past the end of the table.
        if (codes[c] < 0 || row + width > table.size()) {
            throw MagpieError::inferenceFailed("synthesize", "code " + std::to_string(codes[c]) +
                                                                 " outside audio embedding table " + std::to_string(c));
        }
        for (size_t j = 0; j < width; ++j) sum[j] += table[row + j];
    }
    const float scale = 1.0f / static_cast<float>(codes.size());
    for (size_t j = 0; j < width; ++j) sum[j] *= scale;
}

}  // namespace tessaro
