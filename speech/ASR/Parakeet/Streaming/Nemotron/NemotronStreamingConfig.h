#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace tessaro {

// The geometry of one Nemotron streaming bundle: mel bins, chunk and cache frame counts, token
// ids, prediction-network and encoder-cache shapes.
struct NemotronStreamingConfig {
    // The recognizer feeds 16 kHz audio: one mel frame per 160 samples.
    static constexpr int64_t samplesPerMelFrame = 160;
    // Most elements of any array the configuration sizes (the channel cache of the real bundles
    // holds 1.7 million).
    static constexpr int64_t maxArrayElements = int64_t{1} << 26;

    int64_t sampleRate = 16000;  // carried only
    int64_t melFeatures = 128;
    int64_t chunkMelFrames = 112;
    int64_t chunkMs = 1120;  // for log lines and the display name
    int64_t preEncodeCache = 9;
    int64_t totalMelFrames = 121;
    int64_t vocabSize = 1024;  // carried only
    int64_t blankIdx = 1024;
    int64_t encoderDim = 1024;  // carried only
    int64_t decoderHidden = 640;
    int64_t decoderLayers = 2;
    std::vector<int64_t> cacheChannelShape{1, 24, 70, 1024};
    std::vector<int64_t> cacheTimeShape{1, 24, 1024, 8};

    NemotronStreamingConfig() = default;
    // Reads a "metadata.json": each key with a usable value (an integral number; for the shapes an
    // array of integral numbers) sets its field, any other value keeps the default. Read and parse
    // errors pass through; a top level that is not an object is ASRError::processingFailed
    // "Invalid metadata.json format"; values the recognizer cannot size arrays from (see
    // validate) are ASRError::processingFailed naming the key and the value.
    explicit NemotronStreamingConfig(const std::filesystem::path& metadataFile);

    // 16 kHz samples per chunk.
    int64_t chunkSamples() const { return chunkMelFrames * samplesPerMelFrame; }

    // Throws ASRError::processingFailed when a count or shape is not positive, an array it sizes
    // would exceed maxArrayElements, totalMelFrames is below preEncodeCache or blankIdx does not
    // fit 32 bits.
    void validate() const;

    friend bool operator==(const NemotronStreamingConfig&, const NemotronStreamingConfig&) = default;
};

}  // namespace tessaro
