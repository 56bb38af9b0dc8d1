#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/Overlay/OverlayModel.h"
#include "platform/desktop/Drawing/Geometry.h"
#include "platform/desktop/Drawing/Layout.h"

namespace platform::drawing {
class DrawingContext;
}

// The overlay's wave orb: a soft blob filled with a turning multi-colour gradient under a teal
// glow. Each frame is computed from the model and the frame's time alone. Main thread only.
namespace morvane {

enum class WaveOrbMode { idle, recording, processing, inserted };
const char* waveOrbModeName(WaveOrbMode mode);
// The orb's mode for an overlay state: listening records, finalizing processes, inserted is
// inserted, everything else idles.
WaveOrbMode waveOrbMode(const OverlayState& state);

// Seconds since 2001-01-01 00:00:00 UTC, the time base of the orb's motion.
double secondsSinceReferenceDate(OverlayModel::Clock::time_point time);

// The gradient's closed ramp of nine stops, the glow's colour and the flash colours.
const std::vector<platform::drawing::GradientStop>& auroraStops();
platform::drawing::Color glowColor();
platform::drawing::Color flashColor(WaveOrbFlash flash);
// The colour a fraction t (clamped to 0..1) of the way from `from` to `into`, component-wise,
// opacity included.
platform::drawing::Color blend(platform::drawing::Color from, platform::drawing::Color into, double t);

// The flash's brightness: a linear rise to 1 over 0.24 s, then a fall to 0 at 0.6 s; 0 without a
// start, before it and after it.
double computeFlashIntensity(OverlayModel::Clock::time_point now,
                             std::optional<OverlayModel::Clock::time_point> start);

// Smooth lattice value noise in 0..1; the same point always gives the same value.
double valueNoise(double x, double y);

inline constexpr int waveOrbOutlinePoints = 64;
// The outline's radius at the angles 2 pi i / 64, in points, for a mode at time t (seconds since
// the reference date) and bands 0..1.
std::array<double, waveOrbOutlinePoints> waveOrbRadii(WaveOrbMode mode, double t, double bass, double mids,
                                                      double treble);

// One frame of the orb.
struct WaveOrbFrame {
    WaveOrbMode mode = WaveOrbMode::idle;
    double bass = 0;
    double mids = 0;
    double treble = 0;
    double rms = 0;
    std::optional<WaveOrbFlash> flash;
    double flashIntensity = 0;
    double now = 0;  // seconds since the reference date

    static WaveOrbFrame of(const OverlayModel& model, OverlayModel::Clock::time_point tick);

    // How strongly the glow shines, 0..1: the level while idle or processing, a mix of the bands
    // while recording or inserted.
    double glowLevel() const;
    // The glow: glowColor at opacity 0.3 + 0.4 e, blurred over 8 + 25 e points, e the glow level.
    double glowOpacity() const { return 0.3 + 0.4 * glowLevel(); }
    double glowRadius() const { return 8 + 25 * glowLevel(); }
    // The canvas with the blob under its glow, filling the offered space.
    platform::drawing::View body() const;
    // Where the blob lies in a canvas of `size` points, as a rectangle of that canvas.
    platform::drawing::Rect blobBounds(platform::drawing::Size size) const;
    // Everything the frame draws, glow included, in a canvas of `size` points drawn at `scale`
    // pixels per point.
    platform::drawing::Rect inkBounds(platform::drawing::Size size, double scale) const;
    // Draws the blob into a canvas of `size` points, origin top-left; mode and flash are the frame's.
    void drawBlob(platform::drawing::DrawingContext& context, platform::drawing::Size size, double now, double bass,
                  double mids, double treble, double flashIntensity) const;
};

// The orb view on a model: the frame at `tick`.
class WaveOrb {
public:
    explicit WaveOrb(const OverlayModel& model) : model_(model) {}
    platform::drawing::View body(OverlayModel::Clock::time_point tick) const;
    // The lines "orb onAppear state=…" and "orb onDisappear state=…", for the host to write when
    // the orb comes on screen and leaves it.
    void onAppear() const;
    void onDisappear() const;

private:
    const OverlayModel& model_;
};

// Process-wide drawing diagnostics shared by every orb.
namespace WaveOrbDiagnostics {
const std::set<std::string>& seenModes();
int64_t sampleCounter();
// Logs the first frame of each mode and every 120th frame overall to standard error.
void logFirstDraw(WaveOrbMode mode, platform::drawing::Size size, double bass, double mids, double treble);
// Forgets the modes and the count; for tests.
void reset();
}  // namespace WaveOrbDiagnostics

}  // namespace morvane
