#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/desktop/Drawing/Geometry.h"
#include "platform/desktop/Drawing/Path.h"
#include "platform/desktop/Drawing/TextStyle.h"

namespace platform::drawing {

class ImageSurface;

// Draws into an image surface in points, `scale` pixels per point; antialiased, blending
// gamma-encoded sRGB as the colours are given. Not thread-safe; one per drawing.
class DrawingContext {
public:
    DrawingContext(ImageSurface& surface, double scale);
    ~DrawingContext();
    DrawingContext(const DrawingContext&) = delete;
    DrawingContext& operator=(const DrawingContext&) = delete;

    double scale() const { return scale_; }

    // Saves and restores the transform and clip.
    void save();
    void restore();
    void translate(double dx, double dy);
    // Narrows the clip to the path (non-zero winding).
    void clip(const Path& path);

    // Fills with the non-zero winding rule.
    void fill(const Path& path, const Paint& paint);
    void stroke(const Path& path, const Paint& paint, double lineWidth);

    // One line of text whose top-left corner is at `origin`. With a `maxWidth` shorter than the
    // text, the end is cut and "…" put in its place.
    void drawText(const std::string& text, const TextStyle& style, const Paint& paint, Point origin,
                  double maxWidth = -1);
    // The width and line height of one line of text in points; the same at every scale.
    static Size measureText(const std::string& text, const TextStyle& style);

    // Draws what `content` draws, with a blurred copy of it beneath in `color` (its alpha times
    // the colour's opacity), moved by `offset`. `bounds` must enclose everything `content` draws;
    // the blur (a Gaussian of deviation radius / 2) may spread beyond it.
    // Only what can reach the clip is drawn and blurred, and the buffers of the blur are kept for
    // the next shadow drawn on this thread.
    void drawWithShadow(const Rect& bounds, Color color, double radius, Point offset,
                        const std::function<void(DrawingContext&)>& content);
    // How far beyond what it blurs a shadow of the radius may paint, in points at `scale` pixels
    // per point.
    static double shadowReach(double radius, double scale);

    struct Impl;

private:
    DrawingContext(std::unique_ptr<Impl> impl, double scale);

    std::unique_ptr<Impl> impl_;
    double scale_;
};

}  // namespace platform::drawing
