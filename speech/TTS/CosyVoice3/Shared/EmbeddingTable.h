#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tessaro {

class SafetensorsFile;

// One [rows, width] table of F16 or F32 rows inside an open safetensors file, read in place
// through the file's mapping. The file must outlive the table.
class EmbeddingTable {
public:
    // The tensor's dtype and rank have been checked by the caller (F16 or F32, two dimensions).
    // Throws CosyVoice3Error::invalidShape when its bytes are fewer than its shape declares.
    EmbeddingTable(const SafetensorsFile& file, const std::string& name);

    int64_t rows() const { return rows_; }
    int64_t width() const { return width_; }

    // Writes row `id` as width() floats to destination[i * stride]. An id outside [0, rows())
    // throws invalidShape: "<kind> token id <id> out of range [0, <rows>)".
    void copyRow(int32_t id, const char* kind, float* destination, int64_t stride) const;

private:
    std::span<const uint8_t> bytes_;
    int64_t rows_ = 0;
    int64_t width_ = 0;
    bool isHalf_ = false;
};

}  // namespace tessaro
