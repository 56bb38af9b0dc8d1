#include "platform/desktop/Drawing/DrawingContext.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <cairo.h>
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

// Unhinted metrics keep a text's size the same at every scale, so layout does not depend on it.
void prepareTextContext(PangoContext* context) {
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

// One box pass along each column of a `width` x `height` plane, all columns at once, row by row,
// so that memory is read in order and the loops run on whole vectors; samples outside count as 0.
void boxBlurColumns(const float* in, float* out, std::vector<float>& sums, int width, int height, int radius) {
    const float norm = 1.0f / static_cast<float>(2 * radius + 1);
    sums.assign(static_cast<size_t>(width), 0.0f);
    float* sum = sums.data();
    for (int y = 0; y <= std::min(radius, height - 1); ++y) {
        const float* row = in + static_cast<size_t>(y) * width;
        for (int x = 0; x < width; ++x) sum[x] += row[x];
    }
    for (int y = 0; y < height; ++y) {
        float* row = out + static_cast<size_t>(y) * width;
        for (int x = 0; x < width; ++x) row[x] = sum[x] * norm;
        if (y + radius + 1 < height) {
            const float* entering = in + static_cast<size_t>(y + radius + 1) * width;
            for (int x = 0; x < width; ++x) sum[x] += entering[x];
        }
        if (y - radius >= 0) {
            const float* leaving = in + static_cast<size_t>(y - radius) * width;
            for (int x = 0; x < width; ++x) sum[x] -= leaving[x];
        }
    }
}

void transposePlane(const float* in, float* out, int width, int height) {
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) out[static_cast<size_t>(x) * height + y] = in[static_cast<size_t>(y) * width + x];
}

// The box passes of a blur along both axes of `plane`, in place. Box passes along different
// axes commute, so the columns take all of theirs, then the rows take theirs as the columns of
// the transposed plane: every pass runs on whole vectors, none along a row.
void boxBlurBothWays(std::vector<float>& plane, std::vector<float>& scratch, std::vector<float>& sums, int width,
                     int height, const std::vector<int>& radii) {
    scratch.resize(plane.size());
    auto blurColumns = [&](int columns, int rows) {
        for (int radius : radii) {
            boxBlurColumns(plane.data(), scratch.data(), sums, columns, rows, radius);
            plane.swap(scratch);
        }
    };
    blurColumns(width, height);
    transposePlane(plane.data(), scratch.data(), width, height);
    plane.swap(scratch);
    blurColumns(height, width);
    transposePlane(plane.data(), scratch.data(), height, width);
    plane.swap(scratch);
}

// A shadow's blur in device pixels: its deviation, how far beyond what it blurs the layer
// reaches, and the block size its coverage is averaged over before the blur.
struct ShadowBlur {
    double sigmaPixels;
    int margin;
    int factor;

    ShadowBlur(double radius, double scale)
        : sigmaPixels(std::max(0.0, radius / 2 * scale)),
          margin(static_cast<int>(std::ceil(3 * sigmaPixels)) + 1),
          factor(std::max(1, static_cast<int>(sigmaPixels / 3))) {}
    // Painted through a mask of blocks scaled up bilinearly, the shadow may spread one block
    // beyond the layer.
    int reach() const { return margin + factor; }
};

// The buffers of one shadow, kept from one drawing to the next: a frame of an animation reuses
// them instead of allocating and clearing fresh pages every time.
struct ShadowBuffers {
    std::vector<uint32_t> layer;
    std::vector<uint8_t> mask;
    std::vector<float> plane, scratch, sums;
};

// A shadow may be drawn inside another one's content: each nesting depth has buffers of its own.
class ShadowBuffersLease {
public:
    ShadowBuffersLease() {
        if (pool().size() <= depth()) pool().push_back(std::make_unique<ShadowBuffers>());
        buffers_ = pool()[depth()++].get();
    }
    ~ShadowBuffersLease() { --depth(); }
    ShadowBuffersLease(const ShadowBuffersLease&) = delete;
    ShadowBuffersLease& operator=(const ShadowBuffersLease&) = delete;
    ShadowBuffers& operator*() const { return *buffers_; }
    ShadowBuffers* operator->() const { return buffers_; }

private:
    static std::vector<std::unique_ptr<ShadowBuffers>>& pool() {
        thread_local std::vector<std::unique_ptr<ShadowBuffers>> buffers;
        return buffers;
    }
    static size_t& depth() {
        thread_local size_t nesting = 0;
        return nesting;
    }

    ShadowBuffers* buffers_;
};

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

double DrawingContext::shadowReach(double radius, double scale) {
    return ShadowBlur(radius, scale).reach() / scale;
}

void DrawingContext::drawWithShadow(const Rect& bounds, Color color, double radius, Point offset,
                                    const std::function<void(DrawingContext&)>& content) {
    cairo_t* cr = impl_->cr.get();
    cairo_matrix_t toDevice;
    cairo_get_matrix(cr, &toDevice);

    // The layer covers the bounds in device pixels with room for the blur, cut to what can reach
    // the clip (the whole target when nothing narrows it).
    double x0 = bounds.x, y0 = bounds.y, x1 = bounds.maxX(), y1 = bounds.maxY();
    cairo_user_to_device(cr, &x0, &y0);
    cairo_user_to_device(cr, &x1, &y1);
    const ShadowBlur blur(radius, scale_);
    double clipX0 = 0, clipY0 = 0, clipX1 = 0, clipY1 = 0;
    cairo_clip_extents(cr, &clipX0, &clipY0, &clipX1, &clipY1);
    cairo_user_to_device(cr, &clipX0, &clipY0);
    cairo_user_to_device(cr, &clipX1, &clipY1);
    double dx = offset.x, dy = offset.y;
    cairo_user_to_device_distance(cr, &dx, &dy);
    // Beyond the clip by more than the blur and the offset nothing can reach it.
    const int reachX = blur.reach() + static_cast<int>(std::ceil(std::abs(dx)));
    const int reachY = blur.reach() + static_cast<int>(std::ceil(std::abs(dy)));
    const int left = std::max(static_cast<int>(std::floor(std::min(x0, x1))) - blur.margin,
                              static_cast<int>(std::floor(std::min(clipX0, clipX1))) - reachX);
    const int top = std::max(static_cast<int>(std::floor(std::min(y0, y1))) - blur.margin,
                             static_cast<int>(std::floor(std::min(clipY0, clipY1))) - reachY);
    const int right = std::min(static_cast<int>(std::ceil(std::max(x0, x1))) + blur.margin,
                               static_cast<int>(std::ceil(std::max(clipX0, clipX1))) + reachX);
    const int bottom = std::min(static_cast<int>(std::ceil(std::max(y0, y1))) + blur.margin,
                                static_cast<int>(std::ceil(std::max(clipY0, clipY1))) + reachY);
    if (right <= left || bottom <= top) return;
    const int width = right - left, height = bottom - top;

    const ShadowBuffersLease buffers;
    buffers->layer.assign(static_cast<size_t>(width) * height, 0u);
    CairoSurface layer(cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(buffers->layer.data()),
                                                           CAIRO_FORMAT_ARGB32, width, height, width * 4));
    auto layerImpl = std::make_unique<Impl>();
    layerImpl->cr.reset(cairo_create(layer.get()));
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
    cairo_surface_flush(layer.get());
    const int factor = blur.factor;
    const int smallWidth = (width + factor - 1) / factor, smallHeight = (height + factor - 1) / factor;
    std::vector<float>& plane = buffers->plane;
    plane.assign(static_cast<size_t>(smallWidth) * smallHeight, 0.0f);
    const float blockNorm = 1.0f / static_cast<float>(factor * factor);
    for (int y = 0; y < height; ++y) {
        const uint32_t* row = buffers->layer.data() + static_cast<size_t>(y) * width;
        float* smallRow = plane.data() + static_cast<size_t>(y / factor) * smallWidth;
        if (factor == 1) {
            for (int x = 0; x < width; ++x) smallRow[x] = static_cast<float>(row[x] >> 24);
            continue;
        }
        for (int block = 0, x = 0; block < smallWidth; ++block) {
            float sum = 0;
            for (const int end = std::min(width, x + factor); x < end; ++x) sum += static_cast<float>(row[x] >> 24);
            smallRow[block] += sum * blockNorm;
        }
    }
    const double smallSigma = blur.sigmaPixels / factor;
    if (smallSigma > 0.25) {
        std::vector<int> radii;
        for (int boxWidth : boxWidthsForGaussian(smallSigma)) radii.push_back((boxWidth - 1) / 2);
        boxBlurBothWays(plane, buffers->scratch, buffers->sums, smallWidth, smallHeight, radii);
    }
    const int maskStride = cairo_format_stride_for_width(CAIRO_FORMAT_A8, smallWidth);
    buffers->mask.resize(static_cast<size_t>(maskStride) * smallHeight);
    uint8_t* maskPixels = buffers->mask.data();
    for (int y = 0; y < smallHeight; ++y) {
        const float* row = plane.data() + static_cast<size_t>(y) * smallWidth;
        uint8_t* maskRow = maskPixels + static_cast<size_t>(y) * maskStride;
        for (int x = 0; x < smallWidth; ++x) {
            const float value = std::min(std::max(row[x], 0.0f), 255.0f);
            maskRow[x] = static_cast<uint8_t>(static_cast<int>(value + 0.5f));
        }
    }
    CairoSurface mask(
        cairo_image_surface_create_for_data(maskPixels, CAIRO_FORMAT_A8, smallWidth, smallHeight, maskStride));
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
    cairo_set_source_surface(cr, layer.get(), left, top);
    cairo_paint(cr);
    cairo_restore(cr);
}

}  // namespace platform::drawing

// GCC tells of AddressSanitizer by __SANITIZE_ADDRESS__, clang 16 only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define TESSARO_DRAWING_LEAK_CHECKED
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSARO_DRAWING_LEAK_CHECKED
#endif
#endif

#if defined(TESSARO_DRAWING_LEAK_CHECKED)
#undef TESSARO_DRAWING_LEAK_CHECKED
// Fontconfig keeps its configuration and font caches for the life of the process and frees
// them only through a debug call that races its own loader thread, so the leak checker is told
// to ignore them instead.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

// A program's own standard error stays its own: no summary of the ignored caches at exit.
extern "C" const char* __lsan_default_options() {
    return "print_suppressions=0";
}
#endif
