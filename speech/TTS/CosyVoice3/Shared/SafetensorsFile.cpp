/*
 * Maps a safetensors file, parses its header once into a name-ordered table of element type, shape
 * and absolute byte range, and serves tensors from that table. info is the one lookup every other
 * accessor goes through, so an unknown name fails the same way everywhere. mappedBytes hands out
 * views into the mapping and rawBytes copies them. asFloat32 and asInt32 convert them through one
 * template that accepts only the narrow or the wide type of each kind.
 */
#include "speech/TTS/CosyVoice3/Shared/SafetensorsFile.h"

#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "platform/foundation/TextFormat.h"
#include "speech/TTS/CosyVoice3/CosyVoice3Error.h"

namespace tessaro {

namespace {

using DType = SafetensorsFile::DType;

// The whole values of type Stored in the bytes, read without alignment and converted to Out: a
// double to the nearest float, a 64-bit integer to its low 32 bits. Trailing bytes that fill no
// value are ignored.
template <typename Out, typename Stored>
std::vector<Out> valuesOf(std::span<const uint8_t> bytes) {
    static_assert(std::endian::native == std::endian::little, "tensors are stored little-endian");
    // Integer division drops trailing bytes: 10 bytes of I32 give 2 values.
    std::vector<Out> values(bytes.size() / sizeof(Stored));
    for (size_t i = 0; i < values.size(); ++i) {
        Stored value;
        std::memcpy(&value, bytes.data() + i * sizeof(Stored), sizeof value);
        if constexpr (std::is_integral_v<Stored>) {
            // Going through the unsigned form of Out keeps the low bits: an I64 of 2^32 + 5
            // becomes 5, and -1 stays -1.
            values[i] = static_cast<Out>(static_cast<std::make_unsigned_t<Out>>(value));
        } else {
            values[i] = static_cast<Out>(value);
        }
    }
    return values;
}

// The tensor's values when stored as one of the two element types the conversion reads.
template <typename Out, typename Narrow, typename Wide>
std::vector<Out> convertedValues(const SafetensorsFile& file, const std::string& name, DType narrow, DType wide,
                                 const char* operation) {
    const DType dtype = file.info(name).dtype;
    if (dtype == narrow) return valuesOf<Out, Narrow>(file.mappedBytes(name));
    if (dtype == wide) return valuesOf<Out, Wide>(file.mappedBytes(name));
    // Any other dtype, such as F16 for asFloat32, is refused with the operation's name in the
    // message.
    throw CosyVoice3Error::invalidSafetensors(std::string(operation) + " unsupported for dtype " +
                                              std::string(SafetensorsFile::rawValue(dtype)));
}

}  // namespace

bool SafetensorsFile::TensorInfo::holdsShape() const {
    uint64_t needed = byteSize(dtype);
    for (const int64_t dimension : shape) {
        if (dimension < 0) return false;
        // Checked before multiplying, so the product cannot wrap past 2^64 and then pass the size
        // test. A zero dimension skips the division and makes the need 0. Example: F32 [2, 3]
        // needs 4 * 2 * 3 = 24 bytes.
        if (dimension != 0 && needed > std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(dimension)) {
            return false;
        }
        needed *= static_cast<uint64_t>(dimension);
    }
    return needed <= static_cast<uint64_t>(byteCount());
}

SafetensorsFile::SafetensorsFile(const std::filesystem::path& url)
    : path_(url), data_(platform::system::MappedFile::open(url)) {
    std::optional<SafetensorsHeader> header;
    try {
        header.emplace(std::span(static_cast<const uint8_t*>(data_.data()), data_.sizeBytes()));
    } catch (const SafetensorsHeader::Error& error) {
        // Only a file too short for the 8-byte length prefix gets a message naming its path; other
        // header errors keep their own description.
        if (error.kind() == SafetensorsHeader::Error::Case::fileTooSmall) {
            throw CosyVoice3Error::invalidSafetensors("file smaller than 8 byte header: " + url.string());
        }
        throw CosyVoice3Error::invalidSafetensors(error.description());
    }
    payloadStart_ = header->payloadStart();
    auto tensors = header->takeTensors();
    while (!tensors.empty()) {
        // Extracting each node moves the name and entry out of the parsed table without copying
        // them. Hinting at the end costs nothing extra while names arrive in ascending order.
        auto entry = tensors.extract(tensors.begin());
        auto& tensor = entry.mapped();
        // Known: the default rules refuse any other element type.
        const DType dtype = *SafetensorsHeader::dtypeFromRawValue(tensor.dtype);
        tensors_.emplace_hint(tensors_.end(), std::move(entry.key()),
                              TensorInfo{dtype, std::move(tensor.shape), tensor.dataStart, tensor.dataEnd});
    }
}

const SafetensorsFile::TensorInfo& SafetensorsFile::info(const std::string& name) const {
    const auto found = tensors_.find(name);
    if (found == tensors_.end()) throw CosyVoice3Error::invalidSafetensors("tensor not found: " + name);
    return found->second;
}

std::span<const uint8_t> SafetensorsFile::mappedBytes(const std::string& name) const {
    const TensorInfo& tensor = info(name);
    const auto* bytes = static_cast<const uint8_t*>(data_.data());
    // An empty tensor yields an empty span without forming a pointer from its offset.
    if (tensor.byteCount() == 0) return {};
    return {bytes + tensor.dataStart, static_cast<size_t>(tensor.byteCount())};
}

std::vector<uint8_t> SafetensorsFile::rawBytes(const std::string& name) const {
    const auto bytes = mappedBytes(name);
    return {bytes.begin(), bytes.end()};
}

std::vector<float> SafetensorsFile::asFloat32(const std::string& name) const {
    return convertedValues<float, float, double>(*this, name, DType::f32, DType::f64, "asFloat32");
}

std::vector<int32_t> SafetensorsFile::asInt32(const std::string& name) const {
    return convertedValues<int32_t, int32_t, int64_t>(*this, name, DType::i32, DType::i64, "asInt32");
}

int64_t SafetensorsFile::asInt(const std::string& name) const {
    const auto values = asInt32(name);
    if (values.empty()) throw CosyVoice3Error::invalidSafetensors("tensor " + name + " is empty");
    // Only the first value is returned; asInt32 has already cut it to 32 bits before it is widened
    // here.
    return values.front();
}

std::string describeShape(const std::vector<int64_t>& shape) { return platform::foundation::describeList(shape); }

}  // namespace tessaro
