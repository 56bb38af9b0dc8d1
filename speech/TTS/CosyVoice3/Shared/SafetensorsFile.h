#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/MappedFile.h"
#include "speech/TTS/Shared/SafetensorsHeader.h"

namespace tessaro {

// A safetensors file of the CosyVoice3 engine, read through SafetensorsHeader. The file is mapped,
// not read: opening costs the header parse, and a tensor's bytes are touched only when read (the
// model's files are installed once and never rewritten in place: a file cut short while open
// would take its pages with it). Every header member but "__metadata__" must be a tensor entry
// with a known element type. Failures are CosyVoice3Error::invalidSafetensors; file-system and
// JSON syntax errors pass through unchanged. Immutable once open, so any thread may read it.
class SafetensorsFile {
public:
    using DType = SafetensorsHeader::DType;

    struct TensorInfo {
        DType dtype;
        std::vector<int64_t> shape;
        // Absolute byte offsets into the file; [dataStart, dataEnd) always lies inside the payload.
        int64_t dataStart = 0;
        int64_t dataEnd = 0;

        int64_t byteCount() const { return dataEnd - dataStart; }
        // True when every dimension is non-negative and the range holds at least the product of
        // the shape times the element size.
        bool holdsShape() const;
    };

    static constexpr uint64_t maxHeaderBytes = SafetensorsHeader::maxHeaderBytes;

    // Maps and checks the file. Besides the header's own rules, a tensor whose range is reversed,
    // starts before the payload or ends past the file, or whose shape has a negative dimension or
    // more elements than the payload has bytes, is refused here, naming the tensor.
    explicit SafetensorsFile(const std::filesystem::path& url);

    SafetensorsFile(SafetensorsFile&&) noexcept = default;
    SafetensorsFile& operator=(SafetensorsFile&&) noexcept = default;

    const std::filesystem::path& path() const { return path_; }
    int64_t payloadStart() const { return payloadStart_; }
    const std::map<std::string, TensorInfo>& tensors() const { return tensors_; }

    // Throws "tensor not found: <name>" for an unknown name.
    const TensorInfo& info(const std::string& name) const;
    // A copy of the tensor's bytes.
    std::vector<uint8_t> rawBytes(const std::string& name) const;
    // The tensor's bytes in the mapping, valid while this object (or one it was moved into) lives.
    std::span<const uint8_t> mappedBytes(const std::string& name) const;
    // F32 as stored, F64 rounded to nearest; trailing bytes that fill no value are ignored.
    std::vector<float> asFloat32(const std::string& name) const;
    // I32 as stored, I64 cut to its low 32 bits.
    std::vector<int32_t> asInt32(const std::string& name) const;
    // The first value of asInt32; "tensor <name> is empty" when there is none.
    int64_t asInt(const std::string& name) const;

    static size_t byteSize(DType dtype) { return SafetensorsHeader::byteSize(dtype); }
    // "F16", "BF16", "F32", ..., "BOOL": the header's code, also written in messages.
    static std::string_view rawValue(DType dtype) { return SafetensorsHeader::rawValue(dtype); }

private:
    std::filesystem::path path_;
    platform::system::MappedFile data_;
    int64_t payloadStart_ = 0;
    std::map<std::string, TensorInfo> tensors_;
};

// A shape as messages write it: [1, 300, 80].
std::string describeShape(const std::vector<int64_t>& shape);

}  // namespace tessaro
