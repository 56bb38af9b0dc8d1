/*
 * Runs a session's generation. start() launches a task running generateLoop over the text stream.
 * For each non-blank text the loop splits it into chunks; each chunk gets a copy of the voice
 * cache, is prefilled with its tokens, and then generates frames into the frame stream. The loop
 * holds only a weak pointer and locks it once per text, so the session can be dropped between
 * texts. cancel() cancels the task, finishes the text stream to wake a blocked next(), then waits
 * for the task; an ended frame stream schedules cancel() on a separate task.
 */
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsSession.h"

#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/TaskContext.h"
#include "platform/text/CharacterProperties.h"
#include "speech/Shared/AppLogger.h"
#include "speech/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.h"
#include "speech/TTS/PocketTTS/PocketTtsConstants.h"

namespace tessaro {

using Synthesizer = PocketTtsSynthesizer;

// Only stores its arguments and creates both streams; nothing runs until start().
PocketTtsSession::PocketTtsSession(Synthesizer::KVCacheState voiceKVSnapshot, Synthesizer::MimiState mimiState,
                                   std::shared_ptr<const PocketTtsConstantsBundle> constants,
                                   Synthesizer::GenerationModels models, platform::ml::MultiArray bosEmb,
                                   float temperature, uint64_t seed)
    : voiceKVSnapshot_(std::move(voiceKVSnapshot)),
      constants_(std::move(constants)),
      models_(std::move(models)),
      state_{std::move(mimiState), SeededRNG(seed), std::move(bosEmb), temperature},
      texts_(TextStream::makeStream()),
      frames_(FrameStream::makeStream()) {}

// The continuations go with the session: both streams finish, so a task waiting for text ends.
PocketTtsSession::~PocketTtsSession() = default;

const AppLogger& PocketTtsSession::logger() {
    static const AppLogger logger("PocketTtsSession");
    return logger;
}

void PocketTtsSession::enqueue(std::string text) { texts_.second.yield(std::move(text)); }

void PocketTtsSession::finish() { texts_.second.finish(); }

// The task is copied under the lock and used outside it, so waiting for it never holds the mutex.
// Before start() there is no task and only the text stream is finished.
void PocketTtsSession::cancel() {
    std::optional<platform::concurrency::Task<void>> task;
    {
        const std::lock_guard lock(mutex_);
        task = generationTask_;
    }
    if (task) task->cancel();
    // Finishing the texts after cancelling wakes a generateLoop blocked in next(), so it can
    // return.
    texts_.second.finish();
    // Blocks until generateLoop returns, which is why cancel() must not run on that task itself.
    if (task) task->value();
}

void PocketTtsSession::start() {
    const std::weak_ptr<PocketTtsSession> weak = weak_from_this();
    // The task captures only a weak pointer and the text stream's read side, so it does not keep
    // the session alive.
    platform::concurrency::Task<void> task([weak, texts = texts_.first] { generateLoop(weak, texts); });
    {
        const std::lock_guard lock(mutex_);
        generationTask_ = task;
    }
    // However the frames end, the session stops; on a task of its own, since the end may come
    // from the generating task, which cancel() waits for.
    frames_.second.onTermination([weak](platform::concurrency::StreamTermination) {
        // The task is not kept; cancel() runs only if the session still exists.
        platform::concurrency::Task<void>([weak] {
            if (const auto session = weak.lock()) session->cancel();
        });
    });
}

// Utterance indexes count only non-blank texts: for texts "a", "  ", "b" the frames carry
// utterance indexes 0 and 1.
void PocketTtsSession::generateLoop(const std::weak_ptr<PocketTtsSession>& weak, TextStream texts) {
    int64_t utteranceIndex = 0;
    while (true) {
        std::optional<std::string> text;
        try {
            // A cancelled task may throw here; that ends the loop the same way the end of the
            // stream does.
            text = texts.next();
        } catch (const platform::concurrency::CancellationError&) {
            break;
        }
        // No text means the stream was finished; the loop then falls through and finishes the
        // frames normally.
        if (!text || platform::concurrency::isCancelled()) break;
        const auto trimmed =
            std::string(platform::text::trimmed(*text, platform::text::ScalarSet::whitespacesAndNewlines));
        if (trimmed.empty()) continue;  // a blank text takes no utterance index
        // Held only while it speaks, so dropping the session between texts ends it.
        const auto session = weak.lock();
        // The session is gone, so there is no frame stream left to finish.
        if (!session) return;
        try {
            session->generateUtterance(trimmed, utteranceIndex);
        } catch (const platform::concurrency::CancellationError&) {
            break;
        } catch (...) {
            session->frames_.second.finish(std::current_exception());
            return;
        }
        ++utteranceIndex;
    }
    // Normal end after finish() or cancellation; skipped when the session has been dropped.
    if (const auto session = weak.lock()) session->frames_.second.finish();
}

// Chunks the text with maxTokensPerChunk as the limit and speaks the chunks in order. It stops at
// the first check, or the first chunk, that sees cancellation.
void PocketTtsSession::generateUtterance(const std::string& text, int64_t utteranceIndex) {
    const auto chunks = Synthesizer::chunkText(text, constants_->tokenizer, PocketTtsConstants::maxTokensPerChunk);
    logger().info("Session enqueued '" + text + "', " + std::to_string(chunks.size()) + " chunk(s)");
    const auto chunkCount = static_cast<int64_t>(chunks.size());
    for (int64_t c = 0; c < chunkCount; ++c) {
        if (platform::concurrency::isCancelled()) return;
        if (!generateChunk(chunks[static_cast<size_t>(c)], c, chunkCount, utteranceIndex)) return;
    }
}

// state_ carries the Mimi state and the generator forward from chunk to chunk. The frame cap is
// estimated from the raw chunk text, while the tail after EOS comes from normalization plus a
// fixed extra. Each frame is tagged with its step, chunk and utterance indexes.
bool PocketTtsSession::generateChunk(const std::string& text, int64_t chunkIndex, int64_t chunkCount,
                                     int64_t utteranceIndex) {
    const auto normalized = Synthesizer::normalizeText(text);
    const auto label = "Session chunk " + std::to_string(chunkIndex);
    logger().info(label + ": '" + normalized.text + "'");
    const auto embeddings = Synthesizer::embedTokens(constants_->tokenizer.encode(normalized.text), *constants_);
    // A copy is needed because prefill and generation advance the cache in place, while
    // voiceKVSnapshot_ must keep only the voice, so earlier chunks' text never conditions later
    // ones.
    auto cache = Synthesizer::cloneKVCacheState(voiceKVSnapshot_);
    Synthesizer::prefillText(embeddings, cache, models_.condStep, models_.condLayerKeys);
    return Synthesizer::generateChunkFrames(
        cache, models_, state_, Synthesizer::estimateMaxFrames(text),
        normalized.framesAfterEos + PocketTtsConstants::extraFramesAfterDetection, label,
        [&](std::vector<float> samples, int64_t step) {
            frames_.second.yield(Synthesizer::AudioFrame{std::move(samples), step, chunkIndex, chunkCount, utteranceIndex});
        });
}

}  // namespace tessaro
