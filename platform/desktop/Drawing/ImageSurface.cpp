/*
 * Makes ARGB32 image surfaces, either owned or wrapping pixel memory the caller keeps, and reads
 * them back as unpremultiplied pixels or PNG files. Both ways of making one check the size, 1 to
 * 16384 pixels a side, and cairo's status, and throw on failure. readPng returns nothing on a bad
 * file instead, and copies whatever format the file has into an owned surface of this format.
 */
#include "platform/desktop/Drawing/ImageSurface.h"

#include <stdexcept>
#include <string>
#include <utility>

#include <cairo.h>

#include "platform/desktop/Drawing/CairoHandles.h"

namespace platform::drawing {

namespace {

constexpr int maxImageSidePixels = 16384;

void checkImageSize(int widthPixels, int heightPixels) {
    // Checked before cairo is asked for memory, so a zero, negative or huge side never reaches it.
    if (widthPixels < 1 || heightPixels < 1 || widthPixels > maxImageSidePixels || heightPixels > maxImageSidePixels) {
        throw std::invalid_argument("image size " + std::to_string(widthPixels) + "x" + std::to_string(heightPixels) +
                                    " is outside 1 to " + std::to_string(maxImageSidePixels) + " pixels a side");
    }
}

void checkSurface(cairo_surface_t* surface) {
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        throw std::runtime_error(std::string("image surface: ") + cairo_status_to_string(cairo_surface_status(surface)));
    }
}

}  // namespace

ImageSurface::ImageSurface(int widthPixels, int heightPixels) : impl_(std::make_unique<Impl>()) {
    checkImageSize(widthPixels, heightPixels);
    impl_->surface.reset(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, widthPixels, heightPixels));
    checkSurface(impl_->surface.get());
}

ImageSurface::ImageSurface(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ImageSurface ImageSurface::borrowing(uint32_t* pixels, int widthPixels, int heightPixels, int strideBytes) {
    checkImageSize(widthPixels, heightPixels);
    // Each row must hold whole 4-byte pixels and at least `widthPixels` of them: 10 pixels wide
    // needs a stride of 40 bytes or more, and 42 fails.
    if (strideBytes % 4 != 0 || strideBytes / 4 < widthPixels) {
        throw std::invalid_argument("stride of " + std::to_string(strideBytes) + " bytes does not hold " +
                                    std::to_string(widthPixels) + " pixels");
    }
    auto impl = std::make_unique<Impl>();
    // cairo does not take ownership of `pixels`, so they must outlive the surface.
    impl->surface.reset(cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels),
                                                            CAIRO_FORMAT_ARGB32, widthPixels, heightPixels,
                                                            strideBytes));
    checkSurface(impl->surface.get());
    return ImageSurface(std::move(impl));
}

ImageSurface::~ImageSurface() = default;
ImageSurface::ImageSurface(ImageSurface&&) noexcept = default;
ImageSurface& ImageSurface::operator=(ImageSurface&&) noexcept = default;

int ImageSurface::widthPixels() const { return cairo_image_surface_get_width(impl_->surface.get()); }
int ImageSurface::heightPixels() const { return cairo_image_surface_get_height(impl_->surface.get()); }

const uint8_t* ImageSurface::data() const {
    // Flushed so that drawing cairo still holds back reaches memory before it is read.
    cairo_surface_flush(impl_->surface.get());
    return cairo_image_surface_get_data(impl_->surface.get());
}

int ImageSurface::strideBytes() const { return cairo_image_surface_get_stride(impl_->surface.get()); }

Pixel ImageSurface::pixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= widthPixels() || y >= heightPixels()) {
        throw std::out_of_range("pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") is outside the image");
    }
    const uint32_t argb = *reinterpret_cast<const uint32_t*>(data() + y * strideBytes() + x * 4);
    const uint32_t alpha = argb >> 24;
    // A fully transparent pixel has no colour to recover, and skipping it avoids dividing by zero.
    if (alpha == 0) return {};
    auto unpremultiplied = [&](int shift) {
        // Rounds to nearest by adding half the divisor: a channel of 64 at alpha 128 gives (64·255
        // + 64) / 128 = 128.
        return static_cast<uint8_t>((((argb >> shift) & 0xff) * 255 + alpha / 2) / alpha);
    };
    return {unpremultiplied(16), unpremultiplied(8), unpremultiplied(0), static_cast<uint8_t>(alpha)};
}

bool ImageSurface::writePng(const std::filesystem::path& path) const {
    return cairo_surface_write_to_png(impl_->surface.get(), path.c_str()) == CAIRO_STATUS_SUCCESS;
}

std::optional<ImageSurface> ImageSurface::readPng(const std::filesystem::path& path) {
    CairoSurface surface(cairo_image_surface_create_from_png(path.c_str()));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
    // Drawn onto a surface of our own format, whatever the file's.
    const int width = cairo_image_surface_get_width(surface.get());
    const int height = cairo_image_surface_get_height(surface.get());
    // A PNG outside the size limit returns nothing here rather than letting the constructor throw.
    if (width < 1 || height < 1 || width > maxImageSidePixels || height > maxImageSidePixels) return std::nullopt;
    ImageSurface image(width, height);
    CairoContext cr(cairo_create(image.impl_->surface.get()));
    cairo_set_source_surface(cr.get(), surface.get(), 0, 0);
    // SOURCE copies each pixel, alpha included, instead of blending it over what is already there.
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr.get());
    return image;
}

}  // namespace platform::drawing
