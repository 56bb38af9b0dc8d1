#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/concurrency/AsyncStream.h"
#include "platform/concurrency/Task.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.h"

namespace tessaro {

// A long-lived synthesizer of one voice, temperature and random stream: texts enqueued one after
// another are spoken in order into one stream of frames. The voice is prefilled once; every chunk
// starts from a copy of that cache, and the Mimi state and the generator run on across chunks and
// utterances. Made and started by PocketTtsSynthesizer::makeSession.
//
// Generation runs on a task of its own that holds the session only while it speaks a text: a
// session dropped by its owner finishes both streams and its task ends. Both streams buffer
// without limit. Any thread may call the members.
class AppLogger;

class PocketTtsSession : public std::enable_shared_from_this<PocketTtsSession> {
public:
    using FrameStream = PocketTtsSynthesizer::FrameStream;

    // Starts nothing; the generator is seeded with `seed`.
    PocketTtsSession(PocketTtsSynthesizer::KVCacheState voiceKVSnapshot, PocketTtsSynthesizer::MimiState mimiState,
                     std::shared_ptr<const PocketTtsConstantsBundle> constants,
                     PocketTtsSynthesizer::GenerationModels models, platform::ml::MultiArray bosEmb, float temperature,
                     uint64_t seed);
    ~PocketTtsSession();
    PocketTtsSession(const PocketTtsSession&) = delete;
    PocketTtsSession& operator=(const PocketTtsSession&) = delete;

    // The frames of every utterance in enqueue order, utteranceIndex set; one consumer. It ends
    // normally after the last utterance (once finished or cancelled) and with the error of a failed
    // step otherwise; its end, or its consumer stopping, cancels the session.
    FrameStream frames() const { return frames_.first; }

    // Queues a text; dropped without notice once the session is finished, cancelled or ended.
    void enqueue(std::string text);
    // No more texts: those queued are still spoken, then the frames end.
    void finish();
    // Stops generation at its next check and waits for it: no frame follows once this returns.
    // Never from the session's own generating task.
    void cancel();

    // Starts the generating task; makeSession calls it once.
    void start();

private:
    using TextStream = platform::concurrency::AsyncStream<std::string>;

    // The generating task: texts in order until the text stream ends or the task is cancelled.
    static void generateLoop(const std::weak_ptr<PocketTtsSession>& session, TextStream texts);
    void generateUtterance(const std::string& text, int64_t utteranceIndex);
    // False when the task was cancelled before one of its steps.
    bool generateChunk(const std::string& text, int64_t chunkIndex, int64_t chunkCount, int64_t utteranceIndex);

    static const AppLogger& logger();

    const PocketTtsSynthesizer::KVCacheState voiceKVSnapshot_;  // never changed: each chunk copies it
    const std::shared_ptr<const PocketTtsConstantsBundle> constants_;
    const PocketTtsSynthesizer::GenerationModels models_;
    // Mimi state and generator; only the generating task touches them.
    PocketTtsSynthesizer::GenerationState state_;

    std::pair<TextStream, TextStream::Continuation> texts_;
    std::pair<FrameStream, FrameStream::Continuation> frames_;

    std::mutex mutex_;  // guards generationTask_
    std::optional<platform::concurrency::Task<void>> generationTask_;
};

}  // namespace tessaro
