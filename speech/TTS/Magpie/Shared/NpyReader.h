#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace tessaro {

// A strict reader of NumPy array files (".npy", versions 1 to 3): little-endian or native half,
// single-precision floats and 32-bit signed integers in row-major order, always handed back as
// single-precision floats. Every problem is MagpieError::invalidNpyFile naming the label. Pure
// functions; any thread may call them.
struct NpyReader {
    enum class DType { float16, float32, int32 };

    static size_t bytesPerElement(DType dtype) { return dtype == DType::float16 ? 2 : 4; }

    struct Array {
        std::vector<int64_t> shape;  // outermost first; never empty
        DType dtype = DType::float32;
        std::vector<float> data;  // every element in file order

        size_t count() const noexcept { return data.size(); }
        // Throws MagpieError::invalidNpyFile (label as path) unless shape equals expected.
        void assertShape(const std::vector<int64_t>& expected, const std::string& label) const;
    };

    // Reads the whole file (a private snapshot, so a file cut short meanwhile cannot fault the
    // reader) and parses it with the file name as label. Read failures are the platform's error.
    static Array read(const std::filesystem::path& path);
    // Parses the bytes of a whole file; sourceLabel only names the file in errors.
    static Array parse(std::span<const uint8_t> data, const std::string& sourceLabel);
};

}  // namespace tessaro
