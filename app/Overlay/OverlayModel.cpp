/*
 * Every field change goes through assign, which notifies the will-change observers before it
 * stores the value. Meter batches are clamped and split into bass (levels 0–3), mids (4–6) and
 * treble (7–10). While listening the bands are shaped and smoothed; otherwise they decay.
 */
#include "app/Overlay/OverlayModel.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace morvane {

namespace {

// Only the first 11 levels of a batch are read; the rest are ignored.
constexpr size_t modelLevelsUsed = 11;
constexpr double modelIdleDecay = 0.9;
constexpr double modelRiseFraction = 0.4;
constexpr double modelFallFraction = 0.08;

// Shaped by the power 0.4, which saturates early, and capped at 1.
double bandTarget(double gain, double raw) { return std::min(std::pow(gain * raw, 0.4), 1.0); }

double smoothedToward(double current, double target) {
    return current + (target - current) * (current < target ? modelRiseFraction : modelFallFraction);
}

}  // namespace

template <typename T>
void OverlayModel::assign(T& field, T value) {
    // Copied so an observer may remove itself (or another) while being told.
    std::vector<std::function<void()>> toTell;
    toTell.reserve(observers_.size());
    // The map is ordered by id, so observers are told in the order they were added. Each is told
    // even when the value does not change.
    for (const auto& [id, observer] : observers_) toTell.push_back(observer);
    for (const auto& observer : toTell) observer();
    field = std::move(value);
}

void OverlayModel::setState(OverlayState state) { assign(state_, std::move(state)); }

void OverlayModel::setAudioLevels(std::span<const float> levels) {
    if (levels.empty()) return;
    const size_t n = std::min(levels.size(), modelLevelsUsed);
    double kept[modelLevelsUsed];
    for (size_t i = 0; i < n; ++i) {
        // Written so that NaN ends at 0 too.
        const double level = levels[i];
        kept[i] = level > 0 ? std::min(level, 1.0) : 0.0;
    }

    if (state_.kind() != OverlayState::Kind::listening) {
        assign(smoothBass_, smoothBass_ * modelIdleDecay);
        assign(smoothMids_, smoothMids_ * modelIdleDecay);
        assign(smoothTreble_, smoothTreble_ * modelIdleDecay);
        assign(rmsLevel_, rmsLevel_ * modelIdleDecay);
        return;
    }

    // Bass always divides by 4, so a short batch reads quieter; mids and treble are plain means.
    double bassSum = 0;
    for (size_t i = 0; i < std::min<size_t>(n, 4); ++i) bassSum += kept[i];
    const double bass = bassSum / 4;
    // Example: a batch of 5 levels gives mids the mean of level 4 alone, and treble 0 because
    // index 7 is past the batch.
    auto meanOf = [&](size_t from, size_t to) {
        if (n <= from) return 0.0;
        const size_t end = std::min(n, to);
        double sum = 0;
        for (size_t i = from; i < end; ++i) sum += kept[i];
        return sum / static_cast<double>(end - from);
    };
    const double mids = meanOf(4, 7);
    const double treble = meanOf(7, modelLevelsUsed);

    // Example: bass 0.1 targets min((2.4 × 0.1)^0.4, 1) ≈ 0.565. From 0 the band rises 40 % of the
    // way, to about 0.226.
    assign(smoothBass_, smoothedToward(smoothBass_, bandTarget(2.4, bass)));
    assign(smoothMids_, smoothedToward(smoothMids_, bandTarget(2, mids)));
    assign(smoothTreble_, smoothedToward(smoothTreble_, bandTarget(3, treble)));
    // The level is the largest clamped value of the batch, unsmoothed.
    assign(rmsLevel_, *std::max_element(kept, kept + n));
}

void OverlayModel::resetAudioLevels() {
    assign(smoothBass_, 0.0);
    assign(smoothMids_, 0.0);
    assign(smoothTreble_, 0.0);
    assign(rmsLevel_, 0.0);
}

void OverlayModel::triggerFlash(WaveOrbFlash flash) {
    // Two assignments, so observers are told twice. During the second notification an observer
    // sees the new flash with the old start time.
    assign(activeFlash_, std::optional<WaveOrbFlash>(flash));
    assign(flashStart_, std::optional<Clock::time_point>(Clock::now()));
}

OverlayModel::ObserverId OverlayModel::addWillChangeObserver(std::function<void()> observer) {
    // Ids count up from 1. Removing an id that is already gone erases nothing.
    const ObserverId id = nextObserverId_++;
    observers_.emplace(id, std::move(observer));
    return id;
}

void OverlayModel::removeWillChangeObserver(ObserverId id) { observers_.erase(id); }

}  // namespace morvane
