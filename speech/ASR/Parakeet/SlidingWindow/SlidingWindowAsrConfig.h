#pragma once

#include <cstdint>

namespace tessaro {

// Windows of the sliding-window recognizer, in seconds: each window decodes `chunkSeconds` of new
// audio (its center) with `leftContextSeconds` before and `rightContextSeconds` after it. The
// members default to the `defaultConfig()` preset.
struct SlidingWindowAsrConfig {
    double chunkSeconds = 15.0;
    double hypothesisChunkSeconds = 2.0;  // carried; nothing reads it
    double leftContextSeconds = 10.0;
    double rightContextSeconds = 2.0;
    // Audio the stream must have delivered before any window may confirm.
    double minContextForConfirmation = 10.0;
    // The lowest window confidence that confirms.
    double confirmationThreshold = 0.85;

    static SlidingWindowAsrConfig defaultConfig() { return {}; }
    static SlidingWindowAsrConfig streaming() { return {11.0, 1.0, 2.0, 2.0, 10.0, 0.8}; }
    // A chunk length of the caller's with 10 s left and 2 s right context.
    static SlidingWindowAsrConfig custom(double chunkDuration, double confirmationThreshold);

    // Sample counts at 16 kHz, truncated toward zero.
    int64_t chunkSamples() const;
    int64_t leftContextSamples() const;
    int64_t rightContextSamples() const;

    // Throws SlidingWindowAsrError::invalidConfiguration naming the field when a duration is not
    // finite, negative or too long for a sample count, or the chunk holds no sample at all (the
    // schedule would never move on).
    void validate() const;
};

}  // namespace tessaro
