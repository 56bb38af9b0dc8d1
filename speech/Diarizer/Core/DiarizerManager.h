#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "speech/Diarizer/AudioValidationResult.h"
#include "speech/Diarizer/Clustering/Speaker.h"
#include "speech/Diarizer/Clustering/SpeakerManager.h"
#include "speech/Diarizer/Core/DiarizerModels.h"
#include "speech/Diarizer/DiarizationResult.h"
#include "speech/Diarizer/DiarizerConfig.h"
#include "speech/Diarizer/Extraction/EmbeddingExtractor.h"
#include "speech/Diarizer/Segmentation/SegmentationProcessor.h"
#include "speech/Shared/ANEMemoryOptimizer.h"
#include "speech/Shared/AppLogger.h"

namespace tessaro {

// A quick look at audio and embeddings before they are trusted.
struct AudioValidation {
    // Duration at 16 kHz; issues "Audio too short (minimum 1 second)", "No audio data", "Audio too
    // quiet or silent" (RMS below 0.01), in that order.
    static AudioValidationResult validateAudio(std::span<const float> samples);
    // Non-empty, all finite, and an L2 norm above 0.1.
    static bool validateEmbedding(const std::vector<float>& embedding);
};

// Online diarization of 16 kHz audio in chunks: powerset segmentation, one masked embedding per
// local speaker, and a speaker database that keeps ids stable across chunks and calls.
// Concurrent calls on one manager share the speaker database but nothing else.
class DiarizerManager {
public:
    explicit DiarizerManager(DiarizerConfig config = DiarizerConfig::defaultConfig());
    DiarizerManager(const DiarizerManager&) = delete;
    DiarizerManager& operator=(const DiarizerManager&) = delete;

    void initialize(DiarizerModels models);
    // Drops the models; the embedding extractor and the speaker database stay.
    void cleanup();

    bool isAvailable() const;
    std::optional<platform::ml::Model> segmentationModel() const;
    const DiarizerConfig& config() const { return config_; }
    SegmentationProcessor& segmentationProcessor() { return segmentationProcessor_; }
    std::shared_ptr<EmbeddingExtractor> embeddingExtractor() const;
    void setEmbeddingExtractor(std::shared_ptr<EmbeddingExtractor> extractor);
    SpeakerManager& speakerManager() { return speakerManager_; }

    // Segments of every chunk, in chunk order, with times offset by atTime. A zero step, non-finite
    // chunk settings, a sample rate below 1 or a chunk size beyond 64 bits are processingFailed
    // before any chunk; a negative step gives no segments.
    DiarizationResult performCompleteDiarization(std::span<const float> samples, int64_t sampleRate = 16000,
                                                 double atTime = 0);
    // The raw embedding of a whole clip (its first 10 s, a shorter one repeated).
    std::vector<float> extractSpeakerEmbedding(std::span<const float> samples);
    void initializeKnownSpeakers(const std::vector<Speaker>& speakers);

    AudioValidationResult validateAudio(std::span<const float> samples) const {
        return AudioValidation::validateAudio(samples);
    }
    bool validateEmbedding(const std::vector<float>& embedding) const {
        return AudioValidation::validateEmbedding(embedding);
    }

private:
    struct ChunkResult {
        std::vector<TimedSpeakerSegment> segments;
        double segmentationSeconds = 0;
        double embeddingSeconds = 0;
        double clusteringSeconds = 0;
    };

    ChunkResult processChunkWithSpeakerTracking(std::span<const float> chunk, double chunkOffset,
                                                const DiarizerModels& models, int64_t bufferSamples,
                                                std::vector<float>& chunkBuffer);
    std::vector<TimedSpeakerSegment> createTimedSegments(const SegmentationValues& binarizedSegments,
                                                         const SlidingWindow& slidingWindow,
                                                         const std::vector<std::vector<float>>& embeddings,
                                                         const std::vector<std::string>& speakerIds,
                                                         const std::vector<float>& speakerActivities) const;
    static std::vector<float> calculateSpeakerActivities(const SegmentationValues& segments);

    AppLogger logger_;
    DiarizerConfig config_;
    mutable std::mutex fieldsLock_;  // guards models_ and embeddingExtractor_
    std::optional<DiarizerModels> models_;
    SegmentationProcessor segmentationProcessor_;
    std::shared_ptr<EmbeddingExtractor> embeddingExtractor_;
    SpeakerManager speakerManager_;
};

}  // namespace tessaro
