#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ranges>
#include <shared_mutex>
#include <span>
#include <type_traits>
#include <vector>

#include "platform/audio/MediaSampleBuffer.h"
#include "platform/audio/PCMBuffer.h"
#include "speech/Shared/AudioConverter.h"
#include "speech/Shared/AudioStreamError.h"

namespace tessaro {

enum class AudioStreamChunkingStrategy {
    useFixedSkip,   // each chunk starts at the oldest retained sample; full chunks start skipSize apart
    useMostRecent,  // each chunk is the newest samples
};

enum class AudioStreamStartupStrategy {
    startSilent,       // as if an overlap of silence preceded the stream
    rampUpChunkSize,   // the first chunks are shorter and grow by one skip each time
    waitForFullChunk,  // the first chunk waits for a full chunk of audio
};

// Turns audio arriving in pieces of any size into chunks of a fixed duration that start a fixed
// skip apart, each with its start time on the stream's clock (seconds). Gaps in time are filled
// with zeros; on overflow the oldest samples are dropped. A bound callback receives each chunk at
// the end of the write that completed it, on the writer's thread and outside the stream's lock
// (so it may write to or poll the same stream); without one, chunks wait to be polled. Safe to use
// from any thread.
class AudioStream final {
public:
    // Receives (chunk, start time); an exception ends the write that called it.
    using Callback = std::function<void(std::vector<float>, double)>;
    struct Chunk {
        std::vector<float> chunk;
        double chunkStartTime = 0;
    };

    // chunkSkip absent: equal to chunkDuration; bufferCapacitySeconds absent: chunkDuration +
    // chunkSkip. Throws AudioStreamError (invalidSampleRate, invalidChunkDuration,
    // invalidChunkSkip, bufferTooLarge, bufferTooSmall).
    AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
                double sampleRate, std::optional<double> bufferCapacitySeconds = std::nullopt);
    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;

    double sampleRate() const noexcept { return sampleRate_; }
    double chunkDuration() const noexcept { return chunkDuration_; }
    double chunkSkip() const noexcept { return chunkSkip_; }
    int64_t chunkSize() const noexcept { return chunkSize_; }
    int64_t skipSize() const noexcept { return skipSize_; }
    AudioStreamChunkingStrategy chunkingStrategy() const noexcept { return chunkingStrategy_; }
    double chunkOverlap() const noexcept { return chunkDuration_ - chunkSkip_; }
    int64_t overlapSize() const noexcept { return chunkSize_ - skipSize_; }
    bool hasNewChunk() const;

    // Appends samples of the stream's rate. With atTime (seconds), that time marks the end of the
    // written samples: a later time inserts zeros before them, an earlier one moves the write back
    // over the newest samples. An empty input does nothing. Throws std::invalid_argument for an
    // atTime that is not finite or beyond the sample clock's range, and whatever the callback throws.
    void write(std::span<const float> samples, std::optional<double> atTime = std::nullopt);
    // Any other collection of floats is copied into an array first.
    template <std::ranges::input_range Samples>
    requires(!std::ranges::contiguous_range<Samples> &&
             std::is_convertible_v<std::ranges::range_value_t<Samples>, float>) void write(const Samples& samples,
                                                                                           std::optional<double>
                                                                                               atTime = std::nullopt) {
        std::vector<float> copy(std::ranges::begin(samples), std::ranges::end(samples));
        write(std::span<const float>(copy), atTime);
    }
    // Converted to mono at the stream's rate first; conversion errors (AudioConverterError) leave
    // the stream unchanged.
    void write(const platform::audio::PCMBuffer& buffer, std::optional<double> atTime = std::nullopt);
    void write(const platform::audio::MediaSampleBuffer& sampleBuffer, std::optional<double> atTime = std::nullopt);

    // Takes the next chunk out of the stream; nullopt while hasNewChunk() is false.
    std::optional<Chunk> readChunkIfAvailable();

    // Takes the next chunk, builds the caller's collection from it and returns the body's result
    // (for a body returning nothing: whether there was a chunk).
    template <typename Collection = std::vector<float>, typename Body>
    auto withChunkIfAvailable(Body&& body) {
        using Result = std::invoke_result_t<Body, Collection, double>;
        auto chunk = readChunkIfAvailable();
        if constexpr (std::is_void_v<Result>) {
            if (!chunk) return false;
            std::forward<Body>(body)(Collection(chunk->chunk.begin(), chunk->chunk.end()), chunk->chunkStartTime);
            return true;
        } else {
            if (!chunk) return std::optional<Result>();
            return std::optional<Result>(
                std::forward<Body>(body)(Collection(chunk->chunk.begin(), chunk->chunk.end()), chunk->chunkStartTime));
        }
    }

    // Replaces any earlier callback.
    void bind(Callback callback);
    // A callback on another float collection type; each chunk is converted into it first.
    template <typename Collection>
    void bindCollection(std::function<void(Collection, double)> callback) {
        bind([callback = std::move(callback)](std::vector<float> chunk, double startTime) {
            callback(Collection(chunk.begin(), chunk.end()), startTime);
        });
    }
    // Each chunk goes to its own detached task that runs the callback and is neither awaited nor
    // ordered by the stream; the write returns without waiting. The callback must not throw (a
    // failure stays in its task) and must be safe to run on several threads at once.
    void bindDetached(Callback callback);
    template <typename Collection>
    void bindDetachedCollection(std::function<void(Collection, double)> callback) {
        bindDetached([callback = std::move(callback)](std::vector<float> chunk, double startTime) {
            callback(Collection(chunk.begin(), chunk.end()), startTime);
        });
    }
    void unbind();

private:
    // Both under the exclusive lock.
    void forgetOldest(int64_t count);
    void makeRoomAndAppend(const float* samples, int64_t count, int64_t cap, int64_t shiftTarget);
    std::shared_ptr<const Callback> currentCallback() const;
    std::optional<Chunk> takeChunk();
    void emitChunks();

    const double sampleRate_;
    const double chunkDuration_;
    const double chunkSkip_;
    const int64_t chunkSize_;
    const int64_t skipSize_;
    const AudioStreamChunkingStrategy chunkingStrategy_;
    const AudioConverter converter_;

    mutable std::shared_mutex mutex_;
    int64_t writeIndex_ = 0;
    std::shared_ptr<const Callback> callback_;
    int64_t temporaryChunkSize_ = 0;
    double bufferStartTime_ = 0;
    std::vector<float> buffer_;
};

}  // namespace tessaro
