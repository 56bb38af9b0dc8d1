// The overlay capsule's soft shadow (radius 20 points, scale 3, a 240 x 36 point capsule), drawn by
// the drawing layer, side by side with what a user would write on Cairo instead: draw the shape
// into a layer, blur its coverage at full resolution with three box passes each way, paint the
// colour through it and the layer on top. "frames/s" is shadowed capsules per CPU second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <cairo.h>

#include "platform/desktop/Drawing/Layout.h"

namespace {

namespace drawing = platform::drawing;

// Sizes are in points; imageScale turns them into pixels, so the plain Cairo image is (240 + 2 ×
// 40) × 3 = 960 by (36 + 2 × 40) × 3 = 348 pixels.
constexpr double capsuleWidth = 240, capsuleHeight = 36, shadowRadius = 20, imageScale = 3;
constexpr double imageMargin = 40;

// Each iteration renders the whole padded view, with the capsule and its shadow, to a fresh image
// at scale 3, matching the size of the plain Cairo image.
void BM_ShadowDrawingLayer(benchmark::State& state) {
    const drawing::View capsule = drawing::fill(drawing::Shape::roundedRectangle(14),
                                                drawing::Paint::solid(drawing::Color::rgb255(20, 24, 28)))
                                      .frame(capsuleWidth, capsuleHeight)
                                      .shadow(drawing::Color::black(0.3), shadowRadius, {0, 12})
                                      .padding(imageMargin);
    for (auto _ : state) {
        auto image = drawing::renderImage(capsule, imageScale);
        benchmark::DoNotOptimize(image->data());
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// A running-sum box blur along every row (rows true) or every column. Samples past the ends count
// as zero, yet the sum is always divided by the full 2 × radius + 1, so the edges fade. For
// example, radius 1 on [0, 3, 0] gives [1, 1, 1].
void plainBoxPass(const std::vector<float>& in, std::vector<float>& out, int width, int height, int radius, bool rows) {
    const int lines = rows ? height : width, length = rows ? width : height;
    for (int line = 0; line < lines; ++line) {
        float sum = 0;
        // This maps position i along the current line to the flat index: line × width + i for a
        // row, i × width + line for a column.
        auto at = [&](int i) { return rows ? static_cast<size_t>(line) * width + i : static_cast<size_t>(i) * width + line; };
        // This seeds the window centred on position 0, whose left half lies outside the line.
        for (int i = 0; i <= std::min(radius, length - 1); ++i) sum += in[at(i)];
        for (int i = 0; i < length; ++i) {
            out[at(i)] = sum / static_cast<float>(2 * radius + 1);
            // These two steps slide the window from [i − radius, i + radius] to the one centred on
            // i + 1.
            if (i + radius + 1 < length) sum += in[at(i + radius + 1)];
            if (i - radius >= 0) sum -= in[at(i - radius)];
        }
    }
}

void BM_ShadowPlainCairoFullResolution(benchmark::State& state) {
    const int width = static_cast<int>((capsuleWidth + 2 * imageMargin) * imageScale);
    const int height = static_cast<int>((capsuleHeight + 2 * imageMargin) * imageScale);
    // sigma here is 20 / 2 × 3 = 30 pixels. A box of 2r + 1 has variance r(r + 1) / 3, so solving
    // r(r + 1) = sigma² gives round(29.504) = 30.
    const double sigma = shadowRadius / 2 * imageScale;
    const int boxRadius = static_cast<int>(std::round((std::sqrt(4 * sigma * sigma + 1) - 1) / 2));
    for (auto _ : state) {
        cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
        cairo_surface_t* layer = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
        cairo_t* lc = cairo_create(layer);
        // With this scale the path is given in points and lands in pixels.
        cairo_scale(lc, imageScale, imageScale);
        const double x = imageMargin, y = imageMargin, r = 14;
        // The four quarter arcs of radius 14, like roundedRectangle(14), go clockwise from the top
        // right.
        cairo_new_sub_path(lc);
        cairo_arc(lc, x + capsuleWidth - r, y + r, r, -M_PI / 2, 0);
        cairo_arc(lc, x + capsuleWidth - r, y + capsuleHeight - r, r, 0, M_PI / 2);
        cairo_arc(lc, x + r, y + capsuleHeight - r, r, M_PI / 2, M_PI);
        cairo_arc(lc, x + r, y + r, r, M_PI, 3 * M_PI / 2);
        cairo_close_path(lc);
        cairo_set_source_rgb(lc, 20 / 255.0, 24 / 255.0, 28 / 255.0);
        cairo_fill(lc);
        cairo_destroy(lc);
        // The surface is flushed before its pixel memory is read directly.
        cairo_surface_flush(layer);

        const uint8_t* pixels = cairo_image_surface_get_data(layer);
        const int stride = cairo_image_surface_get_stride(layer);
        std::vector<float> plane(static_cast<size_t>(width) * height), scratch(plane.size());
        for (int row = 0; row < height; ++row) {
            const auto* argb = reinterpret_cast<const uint32_t*>(pixels + static_cast<size_t>(row) * stride);
            // The top byte of each native-endian ARGB32 word is the alpha, used here as coverage
            // from 0 to 255.
            for (int col = 0; col < width; ++col) plane[static_cast<size_t>(row) * width + col] = static_cast<float>(argb[col] >> 24);
        }
        // Rows go from plane into scratch and columns back into plane, so after three rounds the
        // blur is in plane.
        for (int pass = 0; pass < 3; ++pass) {
            plainBoxPass(plane, scratch, width, height, boxRadius, true);
            plainBoxPass(scratch, plane, width, height, boxRadius, false);
        }
        cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, width, height);
        uint8_t* maskPixels = cairo_image_surface_get_data(mask);
        const int maskStride = cairo_image_surface_get_stride(mask);
        for (int row = 0; row < height; ++row) {
            for (int col = 0; col < width; ++col) {
                // The mask rows are maskStride apart, not width. Adding 0.5 rounds to the nearest
                // byte after clamping.
                maskPixels[static_cast<size_t>(row) * maskStride + col] =
                    static_cast<uint8_t>(std::clamp(plane[static_cast<size_t>(row) * width + col], 0.0f, 255.0f) + 0.5f);
            }
        }
        // This tells Cairo that the mask's memory was written directly.
        cairo_surface_mark_dirty(mask);
        cairo_t* cr = cairo_create(target);
        cairo_set_source_rgba(cr, 0, 0, 0, 0.3);
        // The mask is offset down by 12 × 3 = 36 pixels, matching the shadow offset {0, 12}.
        cairo_mask_surface(cr, mask, 0, 12 * imageScale);
        cairo_set_source_surface(cr, layer, 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_flush(target);
        benchmark::DoNotOptimize(cairo_image_surface_get_data(target));
        // All three surfaces are destroyed in every iteration, so the next one starts from fresh
        // allocations.
        cairo_surface_destroy(mask);
        cairo_surface_destroy(layer);
        cairo_surface_destroy(target);
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ShadowDrawingLayer)->Unit(benchmark::kMillisecond);
// The name places this result beside the drawing-layer run in the report.
BENCHMARK(BM_ShadowPlainCairoFullResolution)
    ->Name("BM_ShadowDrawingLayer/vs:plainCairoFullResolution")
    ->Unit(benchmark::kMillisecond);

}  // namespace
