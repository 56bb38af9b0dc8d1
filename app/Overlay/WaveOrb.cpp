/*
 * Computes and draws the wave orb, one frame at a time. WaveOrbFrame::of copies the model's
 * smoothed bands, level and flash, and converts the tick to seconds since the reference date. body
 * puts drawBlob and blobBounds in a canvas and adds a glow shadow; the shadow's opacity and radius
 * grow with glowLevel. drawBlob takes the 64 radii from waveOrbRadii and places them around the
 * canvas centre as points. It joins the points with quadratic curves and fills the shape with the
 * aurora ramp, tinted toward the flash colour and turning with time. A function-local static holds
 * the diagnostics that every orb shares, and logFirstDraw updates it on each draw.
 */
#include "app/Overlay/WaveOrb.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "app/AppLog.h"
#include "platform/desktop/Drawing/DrawingContext.h"
#include "platform/desktop/Drawing/Path.h"
#include "platform/foundation/TextFormat.h"

namespace morvane {

namespace {

using platform::drawing::Color;
using platform::drawing::GradientStop;
using platform::drawing::Paint;
using platform::drawing::Point;
using platform::drawing::Size;

// 2001-01-01 00:00:00 UTC in seconds since the Unix epoch.
constexpr double orbReferenceDateUnixSeconds = 978307200.0;
// A flash lasts 0.6 s and rises for 0.4 of that, which is 0.24 s. The resting radius is 14 points.
constexpr double orbFlashSeconds = 0.6;
constexpr double orbFlashRisePart = 0.4;
constexpr double orbBaseRadius = 14;

double orbFract(double v) { return v - std::floor(v); }
double orbMix(double p, double q, double s) { return p + s * (q - p); }
// Gives a pseudo-random value in 0..1 for each lattice point, taken from the fractional part of a
// scaled sine.
double orbLatticeValue(double x, double y) { return orbFract(std::sin(127.1 * x + 311.7 * y) * 43758.5453); }

// seenModes holds mode names; sampleCounter counts every drawBlob call in the process.
struct OrbDiagnosticsState {
    std::set<std::string> seenModes;
    int64_t sampleCounter = 0;
};

OrbDiagnosticsState& orbDiagnostics() {
    static OrbDiagnosticsState state;
    return state;
}

// The outline's angles θ = 2π i / 64 and the multiples 3θ, 5θ and 7θ the wobble turns with, as
// cosines and sines, made once.
struct OrbOutlineAngles {
    std::array<double, waveOrbOutlinePoints> cos1, sin1, cos3, sin3, cos5, sin5, cos7, sin7;
};

const OrbOutlineAngles& orbOutlineAngles() {
    // The lambda runs once, on the first call, and fills the table of 64 angles.
    static const OrbOutlineAngles angles = [] {
        OrbOutlineAngles table;
        for (int i = 0; i < waveOrbOutlinePoints; ++i) {
            const double theta = 2 * M_PI * i / waveOrbOutlinePoints;
            table.cos1[i] = std::cos(theta), table.sin1[i] = std::sin(theta);
            table.cos3[i] = std::cos(3 * theta), table.sin3[i] = std::sin(3 * theta);
            table.cos5[i] = std::cos(5 * theta), table.sin5[i] = std::sin(5 * theta);
            table.cos7[i] = std::cos(7 * theta), table.sin7[i] = std::sin(7 * theta);
        }
        return table;
    }();
    return angles;
}

}  // namespace

const char* waveOrbModeName(WaveOrbMode mode) {
    switch (mode) {
        case WaveOrbMode::idle: return "idle";
        case WaveOrbMode::recording: return "recording";
        case WaveOrbMode::processing: return "processing";
        case WaveOrbMode::inserted: return "inserted";
    }
    // This is reached only for a value outside the four named modes.
    return "?";
}

WaveOrbMode waveOrbMode(const OverlayState& state) {
    switch (state.kind()) {
        case OverlayState::Kind::inserted: return WaveOrbMode::inserted;
        case OverlayState::Kind::listening: return WaveOrbMode::recording;
        case OverlayState::Kind::finalizing: return WaveOrbMode::processing;
        // Every other kind, hidden included, rests as idle.
        default: return WaveOrbMode::idle;
    }
}

double secondsSinceReferenceDate(OverlayModel::Clock::time_point time) {
    // The clock's count is read from the Unix epoch; subtracting 978307200 s moves it to the
    // reference date. For example, 978307260 s becomes 60.
    return std::chrono::duration<double>(time.time_since_epoch()).count() - orbReferenceDateUnixSeconds;
}

const std::vector<GradientStop>& auroraStops() {
    static const std::vector<GradientStop> stops{
        {0.0, Color::rgb255(14, 58, 54)},    {0.15, Color::rgb255(42, 158, 140)},
        {0.3, Color::rgb255(86, 212, 192)},  {0.42, Color::rgb255(126, 222, 203)},
        {0.55, Color::rgb255(230, 158, 184)}, {0.68, Color::rgb255(196, 37, 107)},
        {0.82, Color::rgb255(142, 21, 56)},  {0.92, Color::rgb255(58, 34, 68)},
        {1.0, Color::rgb255(14, 58, 54)},
    };
    return stops;
}

Color glowColor() { return Color::rgb255(42, 158, 140); }

Color flashColor(WaveOrbFlash flash) {
    // Any flash other than success is drawn red.
    return flash == WaveOrbFlash::success ? Color::rgb255(34, 197, 94) : Color::rgb255(239, 68, 68);
}

Color blend(Color from, Color into, double t) {
    // NaN counts as 0, like a t at or below 0.
    const double s = t > 0 ? std::min(t, 1.0) : 0.0;
    // For example, blending black into white at t = 0.25 gives 0.25 in each colour channel.
    return {from.red + s * (into.red - from.red), from.green + s * (into.green - from.green),
            from.blue + s * (into.blue - from.blue), from.opacity + s * (into.opacity - from.opacity)};
}

double computeFlashIntensity(OverlayModel::Clock::time_point now, std::optional<OverlayModel::Clock::time_point> start) {
    if (!start) return 0;
    // p is the flash's progress. For example, 0.12 s after the start gives p = 0.2 and intensity
    // 0.5, and 0.42 s gives p = 0.7 and intensity 1 − 0.3/0.6 = 0.5.
    const double p = std::chrono::duration<double>(now - *start).count() / orbFlashSeconds;
    // Written as a negation, so a NaN progress also gives 0.
    if (!(p >= 0 && p <= 1)) return 0;
    if (p < orbFlashRisePart) return p / orbFlashRisePart;
    return 1 - (p - orbFlashRisePart) / (1 - orbFlashRisePart);
}

double valueNoise(double x, double y) {
    const double cx = std::floor(x), cy = std::floor(y);
    const double fx = x - cx, fy = y - cy;
    // The weights 3f² − 2f³ have zero slope at each lattice point, so the surface shows no creases
    // there; f = 0.5 gives a weight of 0.5.
    const double ux = fx * fx * (3 - 2 * fx), uy = fy * fy * (3 - 2 * fy);
    // Blends the four corner values, first along x and then along y.
    return orbMix(orbMix(orbLatticeValue(cx, cy), orbLatticeValue(cx + 1, cy), ux),
                  orbMix(orbLatticeValue(cx, cy + 1), orbLatticeValue(cx + 1, cy + 1), ux), uy);
}

std::array<double, waveOrbOutlinePoints> waveOrbRadii(WaveOrbMode mode, double t, double bass, double mids,
                                                      double treble) {
    std::array<double, waveOrbOutlinePoints> radii{};
    const OrbOutlineAngles& angles = orbOutlineAngles();
    // Idle breathes slowly, with a base of 12.5..15.5 and a wobble of 0.8. Processing pulses at 6
    // rad/s, with a base of 12..16 and a wobble of 1.5.
    if (mode == WaveOrbMode::idle || mode == WaveOrbMode::processing) {
        const bool isIdle = mode == WaveOrbMode::idle;
        const double base = isIdle ? orbBaseRadius + 1.5 * std::sin(0.8 * t) : orbBaseRadius + 2 * std::sin(6 * t);
        const double wobble = isIdle ? 0.8 : 1.5;
        // sin(a t + k θ) = sin(a t) cos(k θ) + cos(a t) sin(k θ). The time is some 8e8 s since
        // the reference date, and a sine of so large an argument is slow: three of them a frame
        // instead of three a point keep the resting orb cheap.
        const double s2 = std::sin(2 * t), c2 = std::cos(2 * t);
        const double s37 = std::sin(3.7 * t), c37 = std::cos(3.7 * t);
        const double s13 = std::sin(1.3 * t), c13 = std::cos(1.3 * t);
        // The three, five and seven lobes turn at different speeds. Together they move a radius at
        // most 1.8 × wobble from the base; for idle, the farthest a radius reaches is 15.5 + 1.44
        // = 16.94.
        for (int i = 0; i < waveOrbOutlinePoints; ++i) {
            radii[i] = base + wobble * ((s2 * angles.cos3[i] + c2 * angles.sin3[i]) +
                                        0.5 * (s37 * angles.cos5[i] + c37 * angles.sin5[i]) +
                                        0.3 * (s13 * angles.cos7[i] + c13 * angles.sin7[i]));
        }
        return radii;
    }
    // Bass widens the base, up to 17.5 at bass 1. Mids set the swing between 0.05 and 0.7; mids
    // 0.5 gives 0.375. Treble raises the noise frequency from 2 to 4.5 and makes time run up to
    // 2.5 times as fast.
    const double base = orbBaseRadius * (1 + 0.25 * bass);
    const double amplitude = 0.05 + (0.7 - 0.05) * mids;
    const double frequency = 2 + 2.5 * treble;
    const double warped = t * (1 + 1.5 * treble);
    for (int i = 0; i < waveOrbOutlinePoints; ++i) {
        // Noise is sampled on a circle of radius equal to the frequency, so the outline's first
        // and last points come from neighbouring samples. The circle's centre drifts with the
        // warped time.
        const double n = valueNoise(0.3 * warped + frequency * angles.cos1[i], 0.2 * warped + frequency * angles.sin1[i]);
        // 2n − 1 lies in −1..1, so each radius stays within base × (1 ± amplitude).
        radii[i] = base * (1 + amplitude * (2 * n - 1));
    }
    return radii;
}

WaveOrbFrame WaveOrbFrame::of(const OverlayModel& model, OverlayModel::Clock::time_point tick) {
    WaveOrbFrame frame;
    frame.mode = waveOrbMode(model.state());
    frame.bass = model.smoothBass();
    frame.mids = model.smoothMids();
    frame.treble = model.smoothTreble();
    frame.rms = model.rmsLevel();
    frame.flash = model.activeFlash();
    // The flash intensity is worked out for this tick, using the model's flash start time.
    frame.flashIntensity = computeFlashIntensity(tick, model.flashStart());
    frame.now = secondsSinceReferenceDate(tick);
    return frame;
}

double WaveOrbFrame::glowLevel() const {
    if (mode == WaveOrbMode::idle || mode == WaveOrbMode::processing) return rms;
    return 0.4 * bass + 0.4 * mids + 0.2 * treble;
}

platform::drawing::View WaveOrbFrame::body() const {
    // Both closures hold their own copy of the frame, so the canvas can call them later without
    // depending on the caller's frame.
    const WaveOrbFrame frame = *this;
    return platform::drawing::canvas(
               [frame](platform::drawing::DrawingContext& context, Size size) {
                   frame.drawBlob(context, size, frame.now, frame.bass, frame.mids, frame.treble, frame.flashIntensity);
               },
               [frame](Size size) { return frame.blobBounds(size); })
        .shadow(glowColor().withOpacity(glowOpacity()), glowRadius());
}

platform::drawing::Rect WaveOrbFrame::blobBounds(Size size) const {
    const auto radii = waveOrbRadii(mode, now, bass, mids, treble);
    // The outline's curves stay within the circle through its farthest point; one point more
    // for the antialiasing of its edge.
    const double half = *std::max_element(radii.begin(), radii.end()) + 1;
    // A square around the canvas centre; for example, a farthest radius of 16 gives half 17 and a
    // 34 × 34 square.
    return {size.width / 2 - half, size.height / 2 - half, 2 * half, 2 * half};
}

platform::drawing::Rect WaveOrbFrame::inkBounds(Size size, double scale) const {
    // The blob's square is widened on every side by how far DrawingContext says a shadow of the
    // glow radius reaches at this scale.
    const double reach = platform::drawing::DrawingContext::shadowReach(glowRadius(), scale);
    return blobBounds(size).insetBy(-reach, -reach);
}

void WaveOrbFrame::drawBlob(platform::drawing::DrawingContext& context, Size size, double now, double bassLevel,
                            double midsLevel, double trebleLevel, double intensity) const {
    // Called on every draw; the diagnostics decide for themselves whether to log.
    WaveOrbDiagnostics::logFirstDraw(mode, size, bassLevel, midsLevel, trebleLevel);
    const Point c{size.width / 2, size.height / 2};
    const auto radii = waveOrbRadii(mode, now, bassLevel, midsLevel, trebleLevel);
    const OrbOutlineAngles& angles = orbOutlineAngles();
    std::array<Point, waveOrbOutlinePoints> points;
    for (int i = 0; i < waveOrbOutlinePoints; ++i) {
        points[i] = {c.x + radii[i] * angles.cos1[i], c.y + radii[i] * angles.sin1[i]};
    }
    auto midpoint = [](Point a, Point b) { return Point{(a.x + b.x) / 2, (a.y + b.y) / 2}; };

    // A smooth closed curve through the midpoints of neighbouring points.
    platform::drawing::Path outline;
    // The curve starts at the midpoint between the last point and the first. Each segment uses one
    // point as its control and ends at the next midpoint, and j = 64 wraps back to the start.
    outline.moveTo(midpoint(points[waveOrbOutlinePoints - 1], points[0]));
    for (int j = 1; j <= waveOrbOutlinePoints; ++j) {
        const int k = j < waveOrbOutlinePoints ? j : 0;
        outline.quadTo(points[j - 1], midpoint(points[j - 1], points[k]));
    }
    outline.close();

    // Works on a copy, so the shared static ramp keeps its colours.
    std::vector<GradientStop> stops = auroraStops();
    if (intensity > 0 && flash) {
        for (GradientStop& stop : stops) stop.color = blend(stop.color, flashColor(*flash), intensity);
    }
    // The gradient's axis runs through the centre with ends reach points away on each side, so it
    // spans the whole canvas. Its angle grows at 0.3..0.85 rad/s, faster with treble.
    const double reach = std::max(size.width, size.height);
    const double angle = now * (0.3 + 0.55 * trebleLevel);
    context.fill(outline, Paint::linear(std::move(stops), {c.x + reach * std::cos(angle), c.y + reach * std::sin(angle)},
                                        {c.x - reach * std::cos(angle), c.y - reach * std::sin(angle)}));
}

platform::drawing::View WaveOrb::body(OverlayModel::Clock::time_point tick) const {
    return WaveOrbFrame::of(model_, tick).body();
}

void WaveOrb::onAppear() const { logLine("orb onAppear state=" + model_.state().description()); }
void WaveOrb::onDisappear() const { logLine("orb onDisappear state=" + model_.state().description()); }

namespace WaveOrbDiagnostics {

const std::set<std::string>& seenModes() { return orbDiagnostics().seenModes; }
int64_t sampleCounter() { return orbDiagnostics().sampleCounter; }

void logFirstDraw(WaveOrbMode mode, Size size, double bass, double mids, double treble) {
    using platform::foundation::describe;
    OrbDiagnosticsState& state = orbDiagnostics();
    const std::string m = waveOrbModeName(mode);
    // insert reports true only the first time a name is seen.
    const bool isFirst = state.seenModes.insert(m).second;
    // The counter rises on every call, and every 120th call is a sample.
    const bool isSample = ++state.sampleCounter % 120 == 0;
    // Most frames write nothing: their numbers are not even formatted.
    if (!isFirst && !isSample) return;
    const std::string details = "mode=" + m + " size=(" + describe(size.width) + ", " + describe(size.height) +
                                ") bass=" + describe(bass) + " mids=" + describe(mids) + " treble=" + describe(treble);
    if (isFirst) logLine("orb draw FIRST " + details);
    if (isSample) logLine("orb draw sample " + details);
}

// Replaces the shared state with a fresh one, so the set is empty and the count is 0.
void reset() { orbDiagnostics() = {}; }

}  // namespace WaveOrbDiagnostics

}  // namespace morvane
