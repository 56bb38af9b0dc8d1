#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>

#include "app/Overlay/OverlayState.h"

namespace morvane {

// The colour the orb flashes toward after an insertion (success) or a failed dictation (error).
enum class WaveOrbFlash { success, error };

// The single source of what the overlay draws: its state, three smoothed loudness bands, the
// loudest current meter level and the last flash. Main thread only; it has no lock.
//
// Every assignment of a field, changed or not, first tells the observers that the model is about
// to change and then stores the value, so an observer reads the old value and should schedule
// its redraw rather than draw at once.
class OverlayModel {
public:
    using Clock = std::chrono::system_clock;
    using ObserverId = size_t;

    // State hidden, bands and level 0, no flash.
    OverlayModel() = default;
    OverlayModel(const OverlayModel&) = delete;
    OverlayModel& operator=(const OverlayModel&) = delete;

    const OverlayState& state() const { return state_; }
    void setState(OverlayState state);

    // Bands and level, each within 0 to 1.
    double smoothBass() const { return smoothBass_; }
    double smoothMids() const { return smoothMids_; }
    double smoothTreble() const { return smoothTreble_; }
    double rmsLevel() const { return rmsLevel_; }

    // Set together by triggerFlash and never cleared: a flash is over by its age, not by these.
    std::optional<WaveOrbFlash> activeFlash() const { return activeFlash_; }
    std::optional<Clock::time_point> flashStart() const { return flashStart_; }

    // One batch of meter levels, nominally 0 to 1 (the capture publishes 11). While listening the
    // bands rise 40 % and fall 8 % of the way toward shaped targets; in any other state the bands
    // and the level decay by 0.9 and the levels are ignored. An empty batch changes nothing.
    void setAudioLevels(std::span<const float> levels);
    // Bands and level to 0; state and flash stay.
    void resetAudioLevels();
    // Replaces the flash and restarts it now.
    void triggerFlash(WaveOrbFlash flash);

    // The observer is called before every assignment of a field. Ids are never reused.
    ObserverId addWillChangeObserver(std::function<void()> observer);
    void removeWillChangeObserver(ObserverId id);

private:
    template <typename T>
    void assign(T& field, T value);

    OverlayState state_ = OverlayState::hidden();
    double smoothBass_ = 0;
    double smoothMids_ = 0;
    double smoothTreble_ = 0;
    double rmsLevel_ = 0;
    std::optional<WaveOrbFlash> activeFlash_;
    std::optional<Clock::time_point> flashStart_;

    std::map<ObserverId, std::function<void()>> observers_;
    ObserverId nextObserverId_ = 1;
};

}  // namespace morvane
