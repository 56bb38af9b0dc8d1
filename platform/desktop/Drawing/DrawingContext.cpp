#include "platform/desktop/Drawing/DrawingContext.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

#include "platform/desktop/Drawing/CairoHandles.h"

namespace platform::drawing {

namespace {

struct GObjectDeleter {
    void operator()(void* object) const { g_object_unref(object); }
};
template <typename T>
using GObjectHandle = std::unique_ptr<T, GObjectDeleter>;

struct FontDescriptionDeleter {
    void operator()(PangoFontDescription* description) const { pango_font_description_free(description); }
};
using FontDescription = std::unique_ptr<PangoFontDescription, FontDescriptionDeleter>;

struct FontOptionsDeleter {
    void operator()(cairo_font_options_t* options) const { cairo_font_options_destroy(options); }
};
using FontOptions = std::unique_ptr<cairo_font_options_t, FontOptionsDeleter>;

struct PatternDeleter {
    void operator()(cairo_pattern_t* pattern) const { cairo_pattern_destroy(pattern); }
};
using Pattern = std::unique_ptr<cairo_pattern_t, PatternDeleter>;

void setCairoSource(cairo_t* cr, const Paint& paint) {
    if (paint.kind == Paint::Kind::solid) {
        cairo_set_source_rgba(cr, paint.color.red, paint.color.green, paint.color.blue, paint.color.opacity);
        return;
    }
    Pattern pattern(paint.kind == Paint::Kind::linear
                        ? cairo_pattern_create_linear(paint.start.x, paint.start.y, paint.end.x, paint.end.y)
                        : cairo_pattern_create_radial(paint.center.x, paint.center.y, paint.startRadius,
                                                      paint.center.x, paint.center.y, paint.endRadius));
    for (const GradientStop& stop : paint.stops) {
        cairo_pattern_add_color_stop_rgba(pattern.get(), stop.location, stop.color.red, stop.color.green,
                                          stop.color.blue, stop.color.opacity);
    }
    cairo_pattern_set_extend(pattern.get(), CAIRO_EXTEND_PAD);
    cairo_set_source(cr, pattern.get());
}

void appendCairoPath(cairo_t* cr, const Path& path) {
    cairo_new_path(cr);
    Point current;
    for (const Path::Element& element : path.elements()) {
        switch (element.verb) {
            case Path::Verb::move:
                cairo_move_to(cr, element.to.x, element.to.y);
                current = element.to;
                break;
            case Path::Verb::line:
                cairo_line_to(cr, element.to.x, element.to.y);
                current = element.to;
                break;
            case Path::Verb::quad: {
                // A quadratic is the cubic whose controls lie two thirds of the way to its control.
                const Point c = element.control, to = element.to;
                cairo_curve_to(cr, current.x + 2.0 / 3 * (c.x - current.x), current.y + 2.0 / 3 * (c.y - current.y),
                               to.x + 2.0 / 3 * (c.x - to.x), to.y + 2.0 / 3 * (c.y - to.y), to.x, to.y);
                current = to;
                break;
            }
            case Path::Verb::close: cairo_close_path(cr); break;
        }
    }
}

const char* fontFamily(TextStyle::Design design) {
    switch (design) {
        case TextStyle::Design::serif: return "DejaVu Serif";
        case TextStyle::Design::monospaced: return "DejaVu Sans Mono";
        case TextStyle::Design::system: break;
    }
    return "DejaVu Sans";
}

FontDescription fontDescriptionFor(const TextStyle& style) {
    FontDescription description(pango_font_description_new());
    pango_font_description_set_family(description.get(), fontFamily(style.design));
    pango_font_description_set_absolute_size(description.get(), style.sizePoints * PANGO_SCALE);
    const PangoWeight weight = style.weight == TextStyle::Weight::semibold ? PANGO_WEIGHT_SEMIBOLD
                               : style.weight == TextStyle::Weight::medium ? PANGO_WEIGHT_MEDIUM
                                                                           : PANGO_WEIGHT_NORMAL;
    pango_font_description_set_weight(description.get(), weight);
    pango_font_description_set_style(description.get(), style.isItalic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    return description;
}

// The font map and font configuration live until the process ends; handing them back then keeps
// leak checkers quiet about what the libraries cache.
void releaseTextResourcesAtExit() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        std::atexit([] {
            pango_cairo_font_map_set_default(nullptr);
            cairo_debug_reset_static_data();
            FcFini();
        });
    });
}

// Unhinted metrics keep a text's size the same at every scale, so layout does not depend on it.
void prepareTextContext(PangoContext* context) {
    releaseTextResourcesAtExit();
    FontOptions options(cairo_font_options_create());
    cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options.get(), CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_antialias(options.get(), CAIRO_ANTIALIAS_GRAY);
    pango_cairo_context_set_font_options(context, options.get());
    pango_cairo_context_set_resolution(context, 72);
}

void configureLayout(PangoLayout* layout, const std::string& text, const TextStyle& style, double maxWidth) {
    pango_layout_context_changed(layout);
    const FontDescription description = fontDescriptionFor(style);
    pango_layout_set_font_description(layout, description.get());
    pango_layout_set_single_paragraph_mode(layout, TRUE);
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    if (maxWidth >= 0) {
        pango_layout_set_width(layout, static_cast<int>(std::floor(maxWidth * PANGO_SCALE)));
        pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    }
}

// Three box blurs in a row approximate a Gaussian; the box widths follow from its deviation.
std::vector<int> boxWidthsForGaussian(double sigma) {
    const double ideal = std::sqrt(12 * sigma * sigma / 3 + 1);
    int lower = static_cast<int>(std::floor(ideal));
    if (lower % 2 == 0) --lower;
    const int upper = lower + 2;
    const double m = std::round((12 * sigma * sigma - 3.0 * lower * lower - 4.0 * 3 * lower - 3.0 * 3) /
                                (-4.0 * lower - 4));
    std::vector<int> widths;
    for (int i = 0; i < 3; ++i) widths.push_back(i < m ? lower : upper);
    return widths;
}

// One box pass along each row, then one along each column (all columns at once, row by row, so
// memory is read in order); samples outside count as 0.
void boxBlurPasses(std::vector<float>& plane, std::vector<float>& scratch, int width, int height, int radius) {
    const float norm = 1.0f / static_cast<float>(2 * radius + 1);
    for (int y = 0; y < height; ++y) {
        const float* in = plane.data() + static_cast<size_t>(y) * width;
        float* out = scratch.data() + static_cast<size_t>(y) * width;
        float sum = 0;
        for (int i = 0; i <= std::min(radius, width - 1); ++i) sum += in[i];
        for (int i = 0; i < width; ++i) {
            out[i] = sum * norm;
            if (i + radius + 1 < width) sum += in[i + radius + 1];
            if (i - radius >= 0) sum -= in[i - radius];
        }
    }
    std::vector<float> sums(static_cast<size_t>(width), 0.0f);
    for (int y = 0; y <= std::min(radius, height - 1); ++y) {
        const float* row = scratch.data() + static_cast<size_t>(y) * width;
        for (int x = 0; x < width; ++x) sums[x] += row[x];
    }
    for (int y = 0; y < height; ++y) {
        float* out = plane.data() + static_cast<size_t>(y) * width;
        for (int x = 0; x < width; ++x) out[x] = sums[x] * norm;
        if (y + radius + 1 < height) {
            const float* entering = scratch.data() + static_cast<size_t>(y + radius + 1) * width;
            for (int x = 0; x < width; ++x) sums[x] += entering[x];
        }
        if (y - radius >= 0) {
            const float* leaving = scratch.data() + static_cast<size_t>(y - radius) * width;
            for (int x = 0; x < width; ++x) sums[x] -= leaving[x];
        }
    }
}

}  // namespace

DrawingContext::DrawingContext(ImageSurface& surface, double scale)
    : impl_(std::make_unique<Impl>()), scale_(scale) {
    impl_->cr.reset(cairo_create(surface.impl().surface.get()));
    cairo_scale(impl_->cr.get(), scale, scale);
}

DrawingContext::DrawingContext(std::unique_ptr<Impl> impl, double scale) : impl_(std::move(impl)), scale_(scale) {}

DrawingContext::~DrawingContext() = default;

void DrawingContext::save() { cairo_save(impl_->cr.get()); }
void DrawingContext::restore() { cairo_restore(impl_->cr.get()); }
void DrawingContext::translate(double dx, double dy) { cairo_translate(impl_->cr.get(), dx, dy); }

void DrawingContext::clip(const Path& path) {
    appendCairoPath(impl_->cr.get(), path);
    cairo_set_fill_rule(impl_->cr.get(), CAIRO_FILL_RULE_WINDING);
    cairo_clip(impl_->cr.get());
}

void DrawingContext::fill(const Path& path, const Paint& paint) {
    cairo_t* cr = impl_->cr.get();
    appendCairoPath(cr, path);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    setCairoSource(cr, paint);
    cairo_fill(cr);
}

void DrawingContext::stroke(const Path& path, const Paint& paint, double lineWidth) {
    cairo_t* cr = impl_->cr.get();
    appendCairoPath(cr, path);
    setCairoSource(cr, paint);
    cairo_set_line_width(cr, lineWidth);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
    cairo_set_miter_limit(cr, 10);
    cairo_stroke(cr);
}

void DrawingContext::drawText(const std::string& text, const TextStyle& style, const Paint& paint, Point origin,
                              double maxWidth) {
    cairo_t* cr = impl_->cr.get();
    GObjectHandle<PangoLayout> layout(pango_cairo_create_layout(cr));
    prepareTextContext(pango_layout_get_context(layout.get()));
    configureLayout(layout.get(), text, style, maxWidth);
    setCairoSource(cr, paint);
    cairo_move_to(cr, origin.x, origin.y);
    pango_cairo_show_layout(cr, layout.get());
    cairo_new_path(cr);
}

Size DrawingContext::measureText(const std::string& text, const TextStyle& style) {
    GObjectHandle<PangoContext> context(pango_font_map_create_context(pango_cairo_font_map_get_default()));
    prepareTextContext(context.get());
    GObjectHandle<PangoLayout> layout(pango_layout_new(context.get()));
    configureLayout(layout.get(), text, style, -1);
    PangoRectangle logical;
    pango_layout_get_extents(layout.get(), nullptr, &logical);
    return {static_cast<double>(logical.width) / PANGO_SCALE, static_cast<double>(logical.height) / PANGO_SCALE};
}

void DrawingContext::drawWithShadow(const Rect& bounds, Color color, double radius, Point offset,
                                    const std::function<void(DrawingContext&)>& content) {
    cairo_t* cr = impl_->cr.get();
    cairo_matrix_t toDevice;
    cairo_get_matrix(cr, &toDevice);

    // The layer covers the bounds in device pixels with room for the blur, cut to the target.
    double x0 = bounds.x, y0 = bounds.y, x1 = bounds.maxX(), y1 = bounds.maxY();
    cairo_user_to_device(cr, &x0, &y0);
    cairo_user_to_device(cr, &x1, &y1);
    const double sigmaPixels = std::max(0.0, radius / 2 * scale_);
    const int margin = static_cast<int>(std::ceil(3 * sigmaPixels)) + 1;
    cairo_surface_t* target = cairo_get_target(cr);
    const int targetWidth = cairo_image_surface_get_width(target);
    const int targetHeight = cairo_image_surface_get_height(target);
    double dx = offset.x, dy = offset.y;
    cairo_user_to_device_distance(cr, &dx, &dy);
    const int left = std::max(static_cast<int>(std::floor(std::min(x0, x1))) - margin, -margin - static_cast<int>(std::ceil(std::abs(dx))));
    const int top = std::max(static_cast<int>(std::floor(std::min(y0, y1))) - margin, -margin - static_cast<int>(std::ceil(std::abs(dy))));
    const int right = std::min(static_cast<int>(std::ceil(std::max(x0, x1))) + margin, targetWidth + margin + static_cast<int>(std::ceil(std::abs(dx))));
    const int bottom = std::min(static_cast<int>(std::ceil(std::max(y0, y1))) + margin, targetHeight + margin + static_cast<int>(std::ceil(std::abs(dy))));
    if (right <= left || bottom <= top) return;
    const int width = right - left, height = bottom - top;

    ImageSurface layer(width, height);
    auto layerImpl = std::make_unique<Impl>();
    layerImpl->cr.reset(cairo_create(layer.impl().surface.get()));
    cairo_matrix_t layerMatrix = toDevice;
    layerMatrix.x0 -= left;
    layerMatrix.y0 -= top;
    cairo_set_matrix(layerImpl->cr.get(), &layerMatrix);
    {
        DrawingContext layerContext(std::move(layerImpl), scale_);
        content(layerContext);
    }

    // The shadow is the layer's coverage, blurred. A wide blur loses nothing at a lower
    // resolution: the coverage is averaged over blocks of `factor` pixels, blurred, and scaled
    // back up bilinearly when it is painted.
    cairo_surface_t* layerSurface = layer.impl().surface.get();
    cairo_surface_flush(layerSurface);
    const uint8_t* pixels = cairo_image_surface_get_data(layerSurface);
    const int stride = cairo_image_surface_get_stride(layerSurface);
    const int factor = std::max(1, static_cast<int>(sigmaPixels / 3));
    const int smallWidth = (width + factor - 1) / factor, smallHeight = (height + factor - 1) / factor;
    std::vector<float> plane(static_cast<size_t>(smallWidth) * smallHeight, 0.0f), scratch(plane.size());
    const float blockNorm = 1.0f / static_cast<float>(factor * factor);
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(pixels + static_cast<size_t>(y) * stride);
        float* smallRow = plane.data() + static_cast<size_t>(y / factor) * smallWidth;
        for (int x = 0; x < width; ++x) smallRow[x / factor] += static_cast<float>(row[x] >> 24) * blockNorm;
    }
    const double smallSigma = sigmaPixels / factor;
    if (smallSigma > 0.25) {
        for (int boxWidth : boxWidthsForGaussian(smallSigma)) {
            boxBlurPasses(plane, scratch, smallWidth, smallHeight, (boxWidth - 1) / 2);
        }
    }
    CairoSurface mask(cairo_image_surface_create(CAIRO_FORMAT_A8, smallWidth, smallHeight));
    uint8_t* maskPixels = cairo_image_surface_get_data(mask.get());
    const int maskStride = cairo_image_surface_get_stride(mask.get());
    for (int y = 0; y < smallHeight; ++y) {
        for (int x = 0; x < smallWidth; ++x) {
            const float value = std::clamp(plane[static_cast<size_t>(y) * smallWidth + x], 0.0f, 255.0f);
            maskPixels[static_cast<size_t>(y) * maskStride + x] = static_cast<uint8_t>(value + 0.5f);
        }
    }
    cairo_surface_mark_dirty(mask.get());
    Pattern maskPattern(cairo_pattern_create_for_surface(mask.get()));
    cairo_matrix_t toMask;
    cairo_matrix_init_scale(&toMask, 1.0 / factor, 1.0 / factor);
    cairo_matrix_translate(&toMask, -(left + dx), -(top + dy));
    cairo_pattern_set_matrix(maskPattern.get(), &toMask);
    cairo_pattern_set_filter(maskPattern.get(), factor > 1 ? CAIRO_FILTER_BILINEAR : CAIRO_FILTER_NEAREST);

    cairo_save(cr);
    cairo_identity_matrix(cr);
    cairo_set_source_rgba(cr, color.red, color.green, color.blue, color.opacity);
    cairo_mask(cr, maskPattern.get());
    cairo_set_source_surface(cr, layerSurface, left, top);
    cairo_paint(cr);
    cairo_restore(cr);
}

}  // namespace platform::drawing
