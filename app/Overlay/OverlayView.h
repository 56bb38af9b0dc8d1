#pragma once

#include <string>

#include "app/Overlay/OverlayModel.h"
#include "platform/desktop/Drawing/Layout.h"

// The views that fill the overlay: nothing, the wave orb, or a dark glass capsule with a strip
// (saved for recovery, error, learned word). Built afresh from the model; main thread only.
namespace morvane {

class OverlayView {
public:
    explicit OverlayView(const OverlayModel& model) : model_(model) {}
    // The view for the model as it is now, its orb at `tick`; it fills the space it is offered.
    platform::drawing::View body(OverlayModel::Clock::time_point tick) const;

private:
    const OverlayModel& model_;
};

// Whether the overlay shows the wave orb for a state (idle, listening, finalizing, inserted).
bool overlayShowsWaveOrb(const OverlayState& state);

// The error strip's text: the message lower-cased and, past 28 user-perceived characters, cut
// to 26 and "…".
std::string errorStripText(const std::string& message);

// A caption: the text in the italic serif caption style, on one line.
platform::drawing::View marginalLabel(const std::string& text);

}  // namespace morvane
