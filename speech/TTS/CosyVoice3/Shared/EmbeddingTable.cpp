/*
 * Reads rows of a two-dimensional F16 or F32 tensor straight out of a safetensors file's mapping
 * into float buffers. The constructor checks once that the tensor's bytes cover its shape and
 * keeps a span into the mapping. After that, copyRow can address any in-range row at id times
 * width times element size without checking the bytes again.
 */
#include "speech/TTS/CosyVoice3/Shared/EmbeddingTable.h"

#include <cstring>

#include "platform/ml/Float16.h"
#include "speech/TTS/CosyVoice3/CosyVoice3Error.h"
#include "speech/TTS/CosyVoice3/Shared/SafetensorsFile.h"

namespace tessaro {

EmbeddingTable::EmbeddingTable(const SafetensorsFile& file, const std::string& name) {
    const auto& tensor = file.info(name);
    // A short tensor is refused here, so that no row copy can read past its bytes.
    if (!tensor.holdsShape()) {
        throw CosyVoice3Error::invalidShape(name + " holds " + std::to_string(tensor.byteCount()) +
                                            " bytes, fewer than its shape " + describeShape(tensor.shape) + " " +
                                            std::string(SafetensorsFile::rawValue(tensor.dtype)) + " declares");
    }
    bytes_ = file.mappedBytes(name);
    rows_ = tensor.shape[0];
    width_ = tensor.shape[1];
    // Any dtype other than F16 is read as F32, which relies on the caller's dtype check.
    isHalf_ = tensor.dtype == SafetensorsFile::DType::f16;
}

void EmbeddingTable::copyRow(int32_t id, const char* kind, float* destination, int64_t stride) const {
    if (id < 0 || id >= rows_) {
        throw CosyVoice3Error::invalidShape(std::string(kind) + " token id " + std::to_string(id) +
                                            " out of range [0, " + std::to_string(rows_) + ")");
    }
    const auto width = static_cast<size_t>(width_);
    if (isHalf_) {
        // Rows may sit at any byte offset of the file, so each value is read without alignment.
        const uint8_t* row = bytes_.data() + static_cast<size_t>(id) * width * 2;
        for (size_t i = 0; i < width; ++i) {
            uint16_t bits;
            std::memcpy(&bits, row + 2 * i, sizeof bits);
            destination[static_cast<int64_t>(i) * stride] = platform::ml::floatFromFloat16Bits(bits);
        }
        return;
    }
    const uint8_t* row = bytes_.data() + static_cast<size_t>(id) * width * 4;
    // A contiguous destination takes the whole F32 row in one copy; otherwise each 4-byte value is
    // placed at i * stride.
    if (stride == 1) {
        std::memcpy(destination, row, width * 4);
        return;
    }
    for (size_t i = 0; i < width; ++i) std::memcpy(destination + static_cast<int64_t>(i) * stride, row + 4 * i, 4);
}

}  // namespace tessaro
