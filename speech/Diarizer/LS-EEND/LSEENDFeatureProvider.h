#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "speech/Diarizer/LS-EEND/LSEENDInput.h"
#include "speech/Diarizer/LS-EEND/LSEENDMetadata.h"
#include "speech/Diarizer/LS-EEND/StreamingChunkQueue.h"
#include "speech/Shared/AudioConverter.h"
#include "speech/Shared/AudioMelSpectrogram.h"

namespace tessaro {

// Turns a stream of audio into LS-EEND model inputs chunk by chunk: audio at the model rate is
// cut into chunks with context, turned into log10-mel frames normalised by the running mean of
// every frame since the last reset, and cut again into feature windows with context, each with
// the matching slice of the warm-up mask. One lock guards everything; every public operation
// holds it throughout.
class LSEENDFeatureProvider final {
public:
    // The whole streaming state, to roll back to. Move-only.
    class Snapshot {
    public:
        Snapshot(Snapshot&&) noexcept = default;
        Snapshot& operator=(Snapshot&&) noexcept = default;
        Snapshot(const Snapshot&) = delete;
        Snapshot& operator=(const Snapshot&) = delete;

    private:
        friend class LSEENDFeatureProvider;
        Snapshot(LSEENDState state, StreamingChunkQueue melQueue, StreamingChunkQueue audioQueue,
                 std::vector<float> cmnMean, int64_t cmnCount, int64_t decoderMaskEnd)
            : state(std::move(state)),
              melQueue(std::move(melQueue)),
              audioQueue(std::move(audioQueue)),
              cmnMean(std::move(cmnMean)),
              cmnCount(cmnCount),
              decoderMaskEnd(decoderMaskEnd) {}
        LSEENDState state;
        StreamingChunkQueue melQueue;
        StreamingChunkQueue audioQueue;
        std::vector<float> cmnMean;
        int64_t cmnCount;
        int64_t decoderMaskEnd;
    };

    // Throws LSEENDError::initializationFailed for metadata out of bounds.
    explicit LSEENDFeatureProvider(const LSEENDMetadata& metadata, std::optional<Snapshot> restoringFrom = std::nullopt);
    ~LSEENDFeatureProvider();
    LSEENDFeatureProvider(const LSEENDFeatureProvider&) = delete;
    LSEENDFeatureProvider& operator=(const LSEENDFeatureProvider&) = delete;

    // Without a rate the samples are taken to be at the model's rate.
    void enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate, bool eagerPreprocessing);
    // The whole file at the model's rate; returns the samples queued.
    int64_t enqueueAudioFile(const std::filesystem::path& path);
    // The provider's own input filled with the next window, or null when none is ready. It stays
    // the provider's and must be used before the next chunk is emitted.
    LSEENDInput* emitNextChunk();
    // Appends the silence that pushes the right context and the convolution delay through, then
    // pads the audio to a chunk boundary, and by whole chunks more where the feature windows'
    // right context reaches past them; flush computes the features at once.
    void drainRightContextWithSilence(bool flush);
    int64_t readyChunks() const;

    Snapshot takeSnapshot();
    // Queues, running mean and mask cursor from the snapshot; the state too unless keepingState.
    void rollback(Snapshot snapshot, bool keepingState);
    void reset();

    const LSEENDMetadata& metadata() const noexcept { return metadata_; }
    int64_t flushSampleCount() const noexcept { return flushSampleCount_; }

private:
    static constexpr float log10Scale = 0.4342945f;  // log10(e): natural-log energies to log10

    void computeQueuedFeaturesLocked();

    LSEENDMetadata metadata_;
    std::unique_ptr<AudioMelSpectrogram> melSpectrogram_;
    AudioConverter converter_;
    LSEENDInput input_;
    StreamingChunkQueue melQueue_;
    StreamingChunkQueue audioQueue_;
    std::vector<float> cmnMean_;
    int64_t cmnCount_ = 0;
    int64_t decoderMaskEnd_ = 0;
    mutable std::mutex lock_;
    std::vector<float> decoderMask_;  // convDelay zeros, then chunkSize ones
    int64_t flushSampleCount_ = 0;
    int64_t chunkFrames_ = 0;
    int64_t nMels_ = 0;
};

}  // namespace tessaro
