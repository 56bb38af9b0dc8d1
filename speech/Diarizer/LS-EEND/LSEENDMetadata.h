#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessaro {

// The dimensions an LS-EEND bundle declares in its creator-defined metadata. Sizes are model
// output frames, feature frames or samples as each field says.
struct LSEENDMetadata {
    int64_t chunkSize = 0;              // model output frames per chunk
    float frameDurationSeconds = 0;     // seconds per output frame
    int64_t maxSpeakers = 0;            // speaker columns of "probs"
    int64_t sampleRate = 0;             // Hz of the audio the features come from
    int64_t maxNspks = 0;               // speaker dimension of the decoder state
    int64_t hopLength = 0;              // samples
    int64_t winLength = 0;              // samples
    int64_t nMels = 0;                  // mel bands per feature frame
    int64_t contextSize = 0;            // feature frames of context on each side of a chunk
    int64_t subsampling = 0;            // feature frames per output frame
    int64_t convDelay = 0;              // warm-up output frames of the model's convolution
    int64_t nUnits = 0;                 // model width
    int64_t nHeads = 0;
    int64_t encNLayers = 0;
    int64_t decNLayers = 0;
    int64_t convKernelSize = 0;

    // Feature frames in one model input.
    int64_t melFrames() const { return (chunkSize - 1) * subsampling + 2 * contextSize + 1; }
    // The smallest power of two at least winLength (1 for a window of 1).
    int64_t nFFT() const;
    int64_t headDim() const { return nHeads > 0 ? nUnits / nHeads : 0; }
    // Samples of silence that push the right context and the convolution delay through at the
    // end of a stream.
    int64_t flushSampleCount() const;

    // Decodes JSON text whose keys are either snake-case ("enc_n_layers") or the field names. A
    // missing or mistyped key throws platform::foundation::DecodingError, malformed text JsonError.
    static LSEENDMetadata decode(std::string_view jsonText);
    // JSON with the field names as keys.
    std::string encode() const;

    // Checks every dimension against the bounds the model's arrays, queues, filterbank and silence
    // flush can be sized from (at most 2^24 elements each), a silence flush and an audio chunk of at
    // most a minute of audio each, an audio queue that keeps at least no context (hopLength at most nFFT), and what a
    // second of audio costs (at most 2^23 elements through the spectrogram and into the model,
    // 1000 model steps, 2^14 speaker values); throws LSEENDError::initializationFailed naming the
    // first field or size out of bounds.
    void validate() const;

    friend bool operator==(const LSEENDMetadata&, const LSEENDMetadata&) = default;
};

}  // namespace tessaro
