#pragma once

#include <cstdint>
#include <optional>
#include <vector>

// The value types of voice activity detection. Positions are samples of 16 kHz mono audio, times
// are seconds.
namespace tessaro {

// The detector's audio: 16 kHz mono, one model call per chunk of 4096 samples (256 ms).
inline constexpr int vadSampleRate = 16000;
inline constexpr int vadChunkSize = 4096;

// The recurrent state of the voice activity model between two chunks.
struct VadState {
    static constexpr int contextLength = 64;

    std::vector<float> hiddenState;  // 128 values
    std::vector<float> cellState;    // 128 values
    std::vector<float> context;      // the last 64 samples of the previous chunk

    // 128 zeros, 128 zeros and 64 zeros.
    static VadState initial();
};

// The outcome of one chunk.
struct VadResult {
    float probability = 0;
    bool isVoiceActive = false;   // probability at or above the configured threshold
    double processingTime = 0;    // seconds spent on the chunk
    VadState outputState;         // to be fed to the next chunk
};

// One speech segment.
struct VadSegment {
    double startTime = 0;
    double endTime = 0;

    double duration() const { return endTime - startTime; }
    // The times at the rate, each truncated toward zero.
    int64_t startSample(int sampleRate = vadSampleRate) const;
    int64_t endSample(int sampleRate = vadSampleRate) const;
    int64_t sampleCount(int sampleRate = vadSampleRate) const { return endSample(sampleRate) - startSample(sampleRate); }

    friend bool operator==(const VadSegment&, const VadSegment&) = default;
};

// What a caller of the streaming detector keeps between two calls.
struct VadStreamState {
    VadState modelState;
    bool triggered = false;                // inside speech
    std::optional<int64_t> tempEndSample;  // while a silence inside speech is pending
    int64_t processedSamples = 0;          // samples fed so far

    static VadStreamState initial();
};

// A speech boundary found by the streaming detector.
struct VadStreamEvent {
    enum class Kind { speechStart, speechEnd };

    Kind kind = Kind::speechStart;
    int64_t sampleIndex = 0;      // samples since the start of the stream
    std::optional<double> time;   // the same in seconds, when the caller asked for seconds

    bool isStart() const { return kind == Kind::speechStart; }
    bool isEnd() const { return kind == Kind::speechEnd; }

    friend bool operator==(const VadStreamEvent&, const VadStreamEvent&) = default;
};

// The outcome of one streaming call.
struct VadStreamResult {
    VadStreamState state;                 // to be passed to the next call
    std::optional<VadStreamEvent> event;
    float probability = 0;
};

}  // namespace tessaro
