/*
 * Turns text into a stream of audio frames, and builds the one-shot synthesize call on top of that
 * stream. synthesizeStreaming splits the text into token-limited chunks, loads the models and
 * builds a GenerationState (Mimi state, seeded RNG, BOS embedding, temperature), then hands
 * everything to a StreamingGenerator. makeStream runs that generator on its own Task feeding the
 * stream's continuation, and cancels the task when the stream terminates. For each chunk the
 * generator normalizes the text, tokenizes and embeds it, and prefills a fresh KV cache from voice
 * plus text; generateChunkFrames then yields the chunk's frames. The one GenerationState is
 * carried across chunks, so chunks must run in order. synthesize drains the stream, optionally
 * de-esses the samples and wraps them in WAV data.
 */
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.h"

#include <chrono>
#include <string>
#include <utility>

#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/Task.h"
#include "platform/concurrency/TaskContext.h"
#include "platform/foundation/TextFormat.h"
#include "platform/system/SecureRandom.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioWAV.h"
#include "speech/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.h"
#include "speech/TTS/PocketTTS/Assets/PocketTtsModelStore.h"
#include "speech/TTS/PocketTTS/PocketTtsConstants.h"
#include "speech/TTS/Shared/AudioPostProcessor.h"

namespace tessaro {

// The frames of one streaming call, made chunk after chunk on the call's generating task.
class PocketTtsSynthesizer::StreamingGenerator {
public:
    // Everything is taken by value and moved in, so the generator owns its inputs independently of
    // the caller's locals.
    StreamingGenerator(std::shared_ptr<const PocketTtsConstantsBundle> constants, PocketTtsVoiceData voiceData,
                       std::vector<std::string> chunks, GenerationModels models, GenerationState state)
        : constants_(std::move(constants)),
          voiceData_(std::move(voiceData)),
          chunks_(std::move(chunks)),
          models_(std::move(models)),
          state_(std::move(state)) {}

    // Yields every frame as it is decoded, then finishes the stream: normally after the last
    // chunk or once the task is cancelled, with the error of a failed step otherwise.
    void generate(FrameStream::Continuation& continuation) {
        try {
            const auto chunkCount = static_cast<int64_t>(chunks_.size());
            for (int64_t i = 0; i < chunkCount; ++i) {
                // Cancellation is checked between chunks and ends the loop like running out of
                // chunks, with a normal finish.
                if (platform::concurrency::isCancelled()) break;
                // A false return from generateChunkFrames stops the remaining chunks, and the
                // stream still finishes normally.
                if (!generateChunk(i, continuation)) break;
            }
            continuation.finish();
        } catch (const platform::concurrency::CancellationError&) {
            continuation.finish();  // cancellation is no error
        } catch (...) {
            // Any other failure reaches the consumer as the stream's error.
            continuation.finish(std::current_exception());
        }
    }

private:
    bool generateChunk(int64_t index, FrameStream::Continuation& continuation) {
        const auto& chunk = chunks_[static_cast<size_t>(index)];
        const auto chunkCount = static_cast<int64_t>(chunks_.size());
        // The label is 1-based: index 2 of 5 is logged as "Stream chunk 3/5".
        const auto label = "Stream chunk " + std::to_string(index + 1);
        const auto normalized = normalizeText(chunk);
        logger().info(label + "/" + std::to_string(chunkCount) + ": '" + normalized.text + "'");
        const auto embeddings = embedTokens(constants_->tokenizer.encode(normalized.text), *constants_);
        // The cache is rebuilt per chunk from the voice and this chunk's embeddings; only state_
        // carries over from earlier chunks.
        auto cache = prefillKVCache(voiceData_, embeddings, models_.condStep, models_.condLayerKeys);
        // The frame cap comes from the raw chunk's word count, e.g. 10 words give 150. The
        // post-EOS allowance is the normalized text's framesAfterEos plus
        // extraFramesAfterDetection.
        return generateChunkFrames(cache, models_, state_, estimateMaxFrames(chunk),
                                   normalized.framesAfterEos + PocketTtsConstants::extraFramesAfterDetection, label,
                                   [&](std::vector<float> samples, int64_t step) {
                                       // A frame yielded after the consumer stopped is dropped.
                                       continuation.yield(AudioFrame{std::move(samples), step, index, chunkCount, {}});
                                   });
    }

    std::shared_ptr<const PocketTtsConstantsBundle> constants_;
    PocketTtsVoiceData voiceData_;
    std::vector<std::string> chunks_;
    GenerationModels models_;
    // Mimi state, RNG and the other generation state, mutated by every chunk in turn.
    GenerationState state_;
};

// A fixed seed is returned unchanged; otherwise 8 bytes come from the platform's secure random
// source.
uint64_t PocketTtsSynthesizer::resolveSeed(std::optional<uint64_t> seed) {
    if (seed) return *seed;
    uint64_t drawn = 0;
    platform::system::fillSecureRandom(&drawn, sizeof drawn);
    return drawn;
}

PocketTtsSynthesizer::FrameStream PocketTtsSynthesizer::synthesizeStreaming(std::string_view text,
                                                                            const PocketTtsVoiceData& voiceData,
                                                                            float temperature,
                                                                            std::optional<uint64_t> seed) {
    const auto store = requireModelStore();
    logger().info("PocketTTS streaming synthesis with custom voice: '" + std::string(text) + "'");
    auto constants = store->constants();
    // Chunk boundaries are decided by tokenizer counts against maxTokensPerChunk.
    auto chunks = chunkText(text, constants->tokenizer, PocketTtsConstants::maxTokensPerChunk);
    auto loaded = requireGenerationModels(*store);
    // One RNG is seeded once per call and drawn from by all chunks in order. The Mimi state starts
    // fresh for each call.
    GenerationState state{loadMimiInitialState(loaded.languageRoot, loaded.models.mimiKeys), SeededRNG(resolveSeed(seed)),
                          createBosEmbedding(constants->bosEmbedding), temperature};
    // voiceData arrives by const reference and the constructor takes it by value, so the generator
    // holds its own copy.
    return makeStream(std::make_shared<StreamingGenerator>(std::move(constants), voiceData, std::move(chunks),
                                                           std::move(loaded.models), std::move(state)));
}

PocketTtsSynthesizer::FrameStream PocketTtsSynthesizer::synthesizeStreaming(std::string_view text,
                                                                            const std::string& voice,
                                                                            float temperature,
                                                                            std::optional<uint64_t> seed) {
    // Looks up the voice by name, then follows the same path as a custom voice.
    const auto voiceData = requireModelStore()->voiceData(voice);
    return synthesizeStreaming(text, voiceData, temperature, seed);
}

PocketTtsSynthesizer::FrameStream PocketTtsSynthesizer::makeStream(std::shared_ptr<StreamingGenerator> generator) {
    auto [stream, continuation] = FrameStream::makeStream();
    // A task of our own, keeping the caller's task-local values; the generator lives as long as it.
    platform::concurrency::Task<void> task(
        [generator = std::move(generator), continuation]() mutable { generator->generate(continuation); });
    // The handler captures the task by value, so whenever the stream terminates, the task can
    // still be cancelled.
    continuation.onTermination([task](platform::concurrency::StreamTermination) mutable { task.cancel(); });
    return std::move(stream);
}

PocketTtsSynthesizer::SynthesisResult PocketTtsSynthesizer::synthesize(std::string_view text,
                                                                       const std::string& voice, float temperature,
                                                                       std::optional<uint64_t> seed, bool deEss) {
    const auto voiceData = requireModelStore()->voiceData(voice);
    return synthesize(text, voiceData, temperature, seed, deEss);
}

PocketTtsSynthesizer::SynthesisResult PocketTtsSynthesizer::synthesize(std::string_view text,
                                                                       const PocketTtsVoiceData& voiceData,
                                                                       float temperature, std::optional<uint64_t> seed,
                                                                       bool deEss) {
    logger().info("PocketTTS synthesizing with custom voice: '" + std::string(text) + "'");
    const auto start = std::chrono::steady_clock::now();
    auto stream = synthesizeStreaming(text, voiceData, temperature, seed);
    SynthesisResult result;
    // A cancelled caller gets CancellationError from the read, which also stops the generation;
    // the frames received so far are no finished result.
    while (auto frame = stream.next()) {
        result.samples.insert(result.samples.end(), frame->samples.begin(), frame->samples.end());
        ++result.frameCount;
    }
    // The generator ends the stream normally on cancellation, so without this check a cancelled
    // call would return partial audio as if it were complete.
    platform::concurrency::checkCancellation();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    logger().info("Generated " + std::to_string(result.frameCount) + " frames in " +
                  platform::foundation::formatC("%.2f", elapsed.count()) + "s");
    // De-essing runs on the raw samples before WAV encoding; the logged frame count and time are
    // unaffected.
    if (deEss) applyDeEssing(result.samples);
    result.audio = AudioWAV::data(result.samples, static_cast<double>(PocketTtsConstants::audioSampleRate));
    // Duration is the sample count over the sample rate, e.g. 36000 samples at 24000 per second
    // give 1.50s.
    const double seconds =
        static_cast<double>(result.samples.size()) / static_cast<double>(PocketTtsConstants::audioSampleRate);
    logger().info("Audio duration: " + platform::foundation::formatC("%.2f", seconds) + "s");
    return result;
}

void PocketTtsSynthesizer::applyDeEssing(std::vector<float>& samples) {
    // The shelf leaves fewer than 3 samples alone.
    AudioPostProcessor::applyTtsPostProcessing(samples, static_cast<float>(PocketTtsConstants::audioSampleRate), -3,
                                               false);
}

}  // namespace tessaro
