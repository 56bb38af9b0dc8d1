#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace platform::drawing {

// Pixel colour as stored, unpremultiplied: 0 to 255 each.
struct Pixel {
    uint8_t red = 0, green = 0, blue = 0, alpha = 0;
    bool operator==(const Pixel&) const = default;
};

// An off-screen image of 32-bit premultiplied ARGB pixels in native byte order (what an X11
// window of depth 24 or 32 shows), cleared to transparent.
class ImageSurface {
public:
    // Throws std::invalid_argument for a size outside 1 to 16384 on either side.
    ImageSurface(int widthPixels, int heightPixels);
    // An image over the caller's pixels, laid out as this type's, which must outlive it; nothing
    // is cleared. Throws std::invalid_argument for a size outside 1 to 16384 on either side or a
    // stride that is no multiple of 4 or too short for the width.
    static ImageSurface borrowing(uint32_t* pixels, int widthPixels, int heightPixels, int strideBytes);
    ~ImageSurface();
    ImageSurface(ImageSurface&&) noexcept;
    ImageSurface& operator=(ImageSurface&&) noexcept;

    int widthPixels() const;
    int heightPixels() const;
    // Rows of `strideBytes`; valid as long as the surface, after any drawing has been finished.
    const uint8_t* data() const;
    int strideBytes() const;

    // Throws std::out_of_range outside the image.
    Pixel pixel(int x, int y) const;

    // Writes the image as PNG, replacing the file; false when it cannot be written.
    bool writePng(const std::filesystem::path& path) const;
    // Reads a PNG file; nothing when it cannot be read or is not a PNG image.
    static std::optional<ImageSurface> readPng(const std::filesystem::path& path);

    struct Impl;
    Impl& impl() const { return *impl_; }

private:
    explicit ImageSurface(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::drawing
