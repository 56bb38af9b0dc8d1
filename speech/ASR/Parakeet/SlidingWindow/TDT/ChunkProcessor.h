#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "speech/ASR/Parakeet/ASRResult.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/Language.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioSampleSource.h"

namespace tessaro {

class AsrManager;

// Transcribes a recording of any length: cuts it into overlapping chunks that each fit one model
// window, decodes them in parallel on a pool of managers sharing one model set, and merges their
// tokens into one time line. Made for one transcription and dropped after it.
class ChunkProcessor {
public:
    // One decoded token on the recording's time line (frames of 1280 samples).
    struct ChunkToken {
        int token = 0;
        int timestamp = 0;
        float confidence = 0;
        int duration = 0;

        bool operator==(const ChunkToken&) const = default;
    };

    // Where one chunk lies, in samples of the recording. The chunk's new audio is [start, end);
    // the read begins contextSamples earlier.
    struct Chunk {
        int index = 0;
        int64_t start = 0;
        int64_t end = 0;
        int64_t contextSamples = 0;
        bool isLast = false;

        int64_t readStart() const { return start - contextSamples; }
        int64_t readSamples() const { return end - readStart(); }
        // The window frames holding audio (context included), and the window's first frame on the
        // recording's time line, so tokens come out at their place in the recording.
        int audioFrames() const;
        int globalFrameOffset() const;
    };

    // Reads totalSamples 16 kHz mono samples from the source, one chunk at a time. The source is
    // read from the chunk workers' threads.
    ChunkProcessor(std::shared_ptr<const AudioSampleSource> sampleSource, int64_t totalSamples,
                   double overlapSeconds = 2.0, int melContextSamples = 1280);

    // Decodes every chunk on the manager and up to parallelChunkConcurrency - 1 clones sharing its
    // models, each chunk with a fresh decoder state, and builds one result on the manager. Each
    // chunk is read by its worker into a window that the next chunk reuses.
    // progressHandler, when given, hears the fraction read after each chunk but the last. The first
    // failure or a cancellation of the calling task stops every chunk in flight and is rethrown.
    ASRResult process(AsrManager& manager, std::chrono::steady_clock::time_point startTime,
                      const std::function<void(double)>& progressHandler, std::optional<Language> language) const;

    int64_t chunkSamples() const noexcept { return chunkSamples_; }
    int64_t overlapSamples() const noexcept { return overlapSamples_; }
    int64_t hopSamples() const noexcept { return hopSamples_; }
    // Every chunk of the recording in order.
    std::vector<Chunk> chunks() const;

    // Merges the next chunk's tokens (right) into the tokens merged so far (left).
    std::vector<ChunkToken> mergeChunks(const std::vector<ChunkToken>& left,
                                        const std::vector<ChunkToken>& right) const;

private:
    std::shared_ptr<const AudioSampleSource> sampleSource_;
    int64_t totalSamples_;
    double overlapSeconds_;
    int melContextSamples_;
    int64_t chunkSamples_;
    int64_t overlapSamples_;
    int64_t hopSamples_;
    AppLogger logger_{"ChunkProcessor"};
};

}  // namespace tessaro
