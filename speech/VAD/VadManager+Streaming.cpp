#include "speech/VAD/VadManager.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace tessaro {

namespace {

// position + samples, held at the largest position when the padding is very long.
int64_t streamPositionAfter(int64_t position, int64_t samples) {
    int64_t sum = 0;
    return __builtin_add_overflow(position, samples, &sum) ? std::numeric_limits<int64_t>::max() : sum;
}

// Seconds rounded to `digits` decimal digits, halves away from zero.
double eventSeconds(int64_t sampleIndex, int digits) {
    const double scale = std::pow(10.0, digits);
    return std::round(static_cast<double>(sampleIndex) / VadManager::sampleRate * scale) / scale;
}

}  // namespace

VadStreamResult VadManager::processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                                  const VadSegmentationConfig& config, bool returnSeconds,
                                                  int timeResolution) {
    VadResult chunkResult = processChunk(chunk, state.modelState);
    // The count as passed, not the 4096 samples the model saw.
    const auto fed = static_cast<int64_t>(chunk.size());
    const int64_t before = state.processedSamples;
    const int64_t after = before + fed;
    const auto thresholds = config.speechThresholds(config_.defaultThreshold);
    const int64_t padding = config.speechPaddingSamples();
    const float p = chunkResult.probability;

    VadStreamState next{std::move(chunkResult.outputState), state.triggered, state.tempEndSample, after};
    std::optional<VadStreamEvent> event;
    if (p >= thresholds.onset) {
        if (!state.triggered) {
            event = VadStreamEvent{VadStreamEvent::Kind::speechStart, std::max<int64_t>(before - padding, 0), {}};
        }
        next.triggered = true;
        next.tempEndSample.reset();
    } else if (p < thresholds.offset && state.triggered) {
        // A silence is dated from the end of its first silent chunk.
        const int64_t tempEnd = state.tempEndSample.value_or(after);
        if (after - tempEnd < config.minSilenceSamples()) {
            next.tempEndSample = tempEnd;
        } else {
            event = VadStreamEvent{VadStreamEvent::Kind::speechEnd,
                                   std::max<int64_t>(streamPositionAfter(tempEnd - fed, padding), 0), {}};
            next.triggered = false;
            next.tempEndSample.reset();
        }
    }
    if (event && returnSeconds) event->time = eventSeconds(event->sampleIndex, timeResolution);
    return {std::move(next), event, p};
}

}  // namespace tessaro
