#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaro::testing {

// The little-endian bytes of the values (the machine's own order).
template <typename T>
std::vector<uint8_t> littleEndianBytes(std::span<const T> values) {
    std::vector<uint8_t> bytes(values.size() * sizeof(T));
    if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}
template <typename T>
std::vector<uint8_t> littleEndianBytes(std::initializer_list<T> values) {
    return littleEndianBytes(std::span<const T>(values.begin(), values.size()));
}
// The values as IEEE half floats (rounded to nearest even).
std::vector<uint8_t> halfBytes(std::span<const float> values);

// An 8-byte length field, then the header text, then the payload: any length, any text.
std::vector<uint8_t> safetensorsBytes(uint64_t lengthField, std::string_view headerText,
                                      std::span<const uint8_t> payload = {});
void writeBytes(const std::filesystem::path& path, std::span<const uint8_t> bytes);

// Header members of the hostile kind readers must bound, written out as text (building them as JSON
// values would take longer than reading them): an object of short members "k0":"v", "k1":"v", ...
// of at least `bytes` bytes, and an array of `count` ones.
std::string manyMembersObject(size_t bytes);
std::string onesArray(size_t count);

// Builds safetensors files: named tensors of any element type and shape laid one after another in
// the payload, free header members, overridden offsets. A tensor may be declared larger than the
// bytes given for it: write() then makes a sparse file in which only the given parts take space.
class SafetensorsWriter {
public:
    SafetensorsWriter& tensor(const std::string& name, const std::string& dtype, std::vector<int64_t> shape,
                              std::vector<uint8_t> data);
    // A tensor of byteCount bytes, zero (a hole) except where fill() writes.
    SafetensorsWriter& reserve(const std::string& name, const std::string& dtype, std::vector<int64_t> shape,
                               uint64_t byteCount);
    SafetensorsWriter& fill(const std::string& name, uint64_t offsetBytes, std::vector<uint8_t> data);
    // Writes this JSON text as the tensor's "data_offsets" instead of its real range.
    SafetensorsWriter& offsets(const std::string& name, const std::string& json);
    // A header member whose value is this text as it stands ("__metadata__", broken entries,
    // members of millions of values).
    SafetensorsWriter& rawEntry(const std::string& name, const std::string& json);
    SafetensorsWriter& remove(const std::string& name);

    std::string headerText() const;
    uint64_t payloadBytes() const;
    std::vector<uint8_t> bytes() const;
    // Sets the file's size first and writes only the header and the filled parts.
    void write(const std::filesystem::path& path) const;

private:
    struct Entry {
        std::string name;
        std::string rawJson;
        std::string dtype;
        std::vector<int64_t> shape;
        uint64_t byteCount = 0;
        std::string offsetsJson;
        std::vector<std::pair<uint64_t, std::vector<uint8_t>>> parts;
    };
    Entry& entry(const std::string& name);

    std::vector<Entry> entries_;
};

}  // namespace tessaro::testing
