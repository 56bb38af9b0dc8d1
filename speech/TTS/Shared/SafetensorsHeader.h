#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "speech/Shared/Error.h"

namespace tessaro {

// The header of a safetensors file: an 8-byte little-endian length N, N bytes of JSON naming each
// tensor's element type, shape and byte range, then the tensors' bytes (the payload). The one
// reader of the format for every engine: it reads from the file's bytes (mapped or fetched),
// touches nothing of the payload, reports what is wrong as SafetensorsHeader::Error, and each
// engine words that in its own error. Its cost is a small multiple of the header's bytes: the
// header's length is capped, the "__metadata__" member is never built, and a tensor entry larger
// than any real one is refused while it is read. JSON syntax errors pass through as the platform's
// JsonError. Immutable; any thread may read it.
class SafetensorsHeader {
public:
    enum class DType { f16, bf16, f32, f64, i8, i16, i32, i64, u8, u16, u32, u64, boolean };

    struct Tensor {
        std::string dtype;  // the header's code, as written
        // At most maxDimensions, none negative, and no more elements than the payload has bytes.
        std::vector<int64_t> shape;
        // Absolute byte offsets into the file; [dataStart, dataEnd) always lies inside the payload.
        int64_t dataStart = 0;
        int64_t dataEnd = 0;
    };

    // What a file may hold besides tensor entries of a known element type. Each engine states the
    // rules its own files are written to.
    struct Rules {
        // A member whose value is no object is passed over instead of refused.
        bool skipsMembersThatAreNoObjects = false;
        // An element type outside DType is kept as written instead of refused.
        bool keepsUnknownDTypes = false;
    };

    class Error : public tessaro::Error {
    public:
        enum class Case {
            fileTooSmall,        // under the 8 bytes of the length field
            headerPastFile,      // the length field reaches past the file's end
            headerOverLimit,     // the length field is above maxHeaderBytes
            notAnObject,         // the header is JSON but not an object
            entryTooLarge,       // an entry holds more JSON values than any tensor entry can
            badEntry,            // no object, a member missing or of the wrong kind, or not two offsets
            badShape,            // a dimension that is no integral number in the 64-bit range
            negativeDimension,   // a dimension below zero
            shapePastPayload,    // more elements than the payload has bytes
            badOffsets,          // an offset that is no integral number in the 64-bit range
            reversedRange,       // the end offset below the begin offset
            rangeBeforePayload,  // a negative begin offset
            rangePastPayload,    // the end offset past the payload
        };

        Case kind() const noexcept { return kind_; }
        // The size of the file, and its length field once it has been read.
        uint64_t fileBytes() const noexcept { return fileBytes_; }
        uint64_t headerLength() const noexcept { return headerLength_; }
        // The entry's name, for the cases from entryTooLarge on.
        const std::string& tensor() const noexcept { return tensor_; }
        // The shape of negativeDimension and shapePastPayload.
        const std::vector<int64_t>& shape() const noexcept { return shape_; }
        // The offsets as written, relative to the payload, for the three range cases.
        int64_t begin() const noexcept { return begin_; }
        int64_t end() const noexcept { return end_; }

    private:
        friend class SafetensorsHeader;
        Error(Case kind, std::string description, uint64_t fileBytes, uint64_t headerLength);

        Case kind_;
        uint64_t fileBytes_;
        uint64_t headerLength_;
        std::string tensor_;
        std::vector<int64_t> shape_;
        int64_t begin_ = 0;
        int64_t end_ = 0;
    };

    // Longest header read. Real headers take a few kilobytes, a few megabytes with thousands of
    // tensors; a longer one is refused before any of it is read.
    static constexpr uint64_t maxHeaderBytes = uint64_t{16} << 20;
    // Most dimensions of a shape. Tensors of speech models have at most 5 (a key-value cache is
    // [2, 1, positions, heads, width]); common array libraries stop at 32 or 64, but none of the
    // files read here needs more than a handful, and the bound keeps each entry a few dozen
    // values.
    static constexpr size_t maxDimensions = 16;
    // Most JSON values of one tensor entry: the entry, "dtype", "shape" with maxDimensions
    // dimensions and "data_offsets" with its two offsets.
    static constexpr size_t maxEntryValues = 6 + maxDimensions;

    // Reads and checks the header of the file's bytes; nothing here refers to them afterwards. Of
    // several broken entries the first by name is reported, except an entry too large to build,
    // which is refused as soon as it is met. A repeated name replaces the entry before it, but a
    // broken entry refuses the file whatever follows under its name.
    SafetensorsHeader(std::span<const uint8_t> fileBytes, Rules rules);
    // Under the default rules: every member but "__metadata__" a tensor of a known element type.
    explicit SafetensorsHeader(std::span<const uint8_t> fileBytes);

    int64_t payloadStart() const { return payloadStart_; }
    // Every tensor entry by name.
    const std::map<std::string, Tensor>& tensors() const { return tensors_; }
    // Hands the entries over, leaving none here.
    std::map<std::string, Tensor> takeTensors() { return std::move(tensors_); }

    static size_t byteSize(DType dtype);
    // "F16", "BF16", "F32", ..., "BOOL": the header's code, also written in messages.
    static std::string_view rawValue(DType dtype);
    static std::optional<DType> dtypeFromRawValue(std::string_view rawValue);

private:
    int64_t payloadStart_ = 0;
    std::map<std::string, Tensor> tensors_;
};

}  // namespace tessaro
