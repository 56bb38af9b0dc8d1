/*
 * Converts the configuration's durations to 16 kHz sample counts, checks them before use and
 * builds the custom preset.
 */
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/foundation/TextFormat.h"
#include "speech/ASR/Parakeet/ASRConstants.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.h"

namespace tessaro {

namespace {

// Window lengths beyond a day of audio are no live stream; the bound keeps every sample count
// and their sums far inside 64 bits.
constexpr double maxWindowSeconds = 86400.0;

// Truncates toward zero: 15 s gives 240000 samples, while 0.00005 s gives 0.8 and so 0.
int64_t samplesIn(double seconds) { return static_cast<int64_t>(seconds * ASRConstants::sampleRate); }

void requireDuration(const char* field, double seconds) {
    // Written as a negated range test so that NaN, which fails both comparisons, is rejected too;
    // infinities fall outside the bound.
    if (!(seconds >= 0.0 && seconds <= maxWindowSeconds)) {
        throw SlidingWindowAsrError::invalidConfiguration(std::string(field) + " must lie between 0 and " +
                                                          platform::foundation::describe(maxWindowSeconds) +
                                                          " seconds, got " + platform::foundation::describe(seconds));
    }
}

}  // namespace

SlidingWindowAsrConfig SlidingWindowAsrConfig::custom(double chunkDuration, double confirmationThreshold) {
    // The hypothesis chunk is half the chunk, at most 1 s: 1.5 s gives 0.75 s and 4 s gives 1 s.
    // Left context is 10 s, right context 2 s and minimum context 10 s.
    return {chunkDuration, std::min(chunkDuration * 0.5, 1.0), 10.0, 2.0, 10.0, confirmationThreshold};
}

int64_t SlidingWindowAsrConfig::chunkSamples() const { return samplesIn(chunkSeconds); }
int64_t SlidingWindowAsrConfig::leftContextSamples() const { return samplesIn(leftContextSeconds); }
int64_t SlidingWindowAsrConfig::rightContextSamples() const { return samplesIn(rightContextSeconds); }

void SlidingWindowAsrConfig::validate() const {
    requireDuration("chunkSeconds", chunkSeconds);
    requireDuration("leftContextSeconds", leftContextSeconds);
    requireDuration("rightContextSeconds", rightContextSeconds);
    // Runs after the range checks, so samplesIn never sees NaN or an unbounded value.
    if (chunkSamples() < 1) {
        throw SlidingWindowAsrError::invalidConfiguration("chunkSeconds must hold at least one sample, got " +
                                                          platform::foundation::describe(chunkSeconds));
    }
}

}  // namespace tessaro
