#include "speech/TTS/CosyVoice3/Shared/SafetensorsFile.h"

#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "platform/foundation/Json.h"
#include "platform/foundation/TextFormat.h"
#include "speech/TTS/CosyVoice3/CosyVoice3Error.h"

namespace tessaro {

namespace {

using platform::foundation::Json;
using DType = SafetensorsFile::DType;

constexpr std::array<std::pair<DType, std::string_view>, 13> dtypeCodes{{
    {DType::f16, "F16"},
    {DType::bf16, "BF16"},
    {DType::f32, "F32"},
    {DType::f64, "F64"},
    {DType::i8, "I8"},
    {DType::i16, "I16"},
    {DType::i32, "I32"},
    {DType::i64, "I64"},
    {DType::u8, "U8"},
    {DType::u16, "U16"},
    {DType::u32, "U32"},
    {DType::u64, "U64"},
    {DType::boolean, "BOOL"},
}};

uint64_t readLittleEndian64(const uint8_t* bytes) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

// The whole values of type Stored in the bytes, read without alignment and converted to Out: a
// double to the nearest float, a 64-bit integer to its low 32 bits. Trailing bytes that fill no
// value are ignored.
template <typename Out, typename Stored>
std::vector<Out> valuesOf(std::span<const uint8_t> bytes) {
    static_assert(std::endian::native == std::endian::little, "tensors are stored little-endian");
    std::vector<Out> values(bytes.size() / sizeof(Stored));
    for (size_t i = 0; i < values.size(); ++i) {
        Stored value;
        std::memcpy(&value, bytes.data() + i * sizeof(Stored), sizeof value);
        if constexpr (std::is_integral_v<Stored>) {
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
    throw CosyVoice3Error::invalidSafetensors(std::string(operation) + " unsupported for dtype " +
                                              std::string(SafetensorsFile::rawValue(dtype)));
}

std::optional<int64_t> integerOf(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<uint64_t>();
        if (!std::in_range<int64_t>(number)) return std::nullopt;
        return static_cast<int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    return std::nullopt;
}

std::optional<std::vector<int64_t>> integersOf(const Json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<int64_t> integers;
    integers.reserve(value.size());
    for (const auto& element : value) {
        const auto integer = integerOf(element);
        if (!integer) return std::nullopt;
        integers.push_back(*integer);
    }
    return integers;
}

// The header entry of one tensor, or nothing when it breaks the format's rules.
std::optional<SafetensorsFile::TensorInfo> parseEntry(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    const auto dtypeMember = entry.find("dtype");
    const auto shapeMember = entry.find("shape");
    const auto offsetsMember = entry.find("data_offsets");
    if (dtypeMember == entry.end() || shapeMember == entry.end() || offsetsMember == entry.end()) return std::nullopt;
    if (!dtypeMember->is_string()) return std::nullopt;
    const auto dtype = SafetensorsFile::dtypeFromRawValue(dtypeMember->get_ref<const std::string&>());
    auto shape = integersOf(*shapeMember);
    const auto offsets = integersOf(*offsetsMember);
    if (!dtype || !shape || !offsets || offsets->size() != 2) return std::nullopt;
    SafetensorsFile::TensorInfo info{*dtype, std::move(*shape), (*offsets)[0], (*offsets)[1]};
    return info;
}

}  // namespace

bool SafetensorsFile::TensorInfo::holdsShape() const {
    uint64_t needed = byteSize(dtype);
    for (const int64_t dimension : shape) {
        if (dimension < 0) return false;
        if (dimension != 0 && needed > std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(dimension)) {
            return false;
        }
        needed *= static_cast<uint64_t>(dimension);
    }
    return needed <= static_cast<uint64_t>(byteCount());
}

SafetensorsFile::SafetensorsFile(const std::filesystem::path& url)
    : path_(url), data_(platform::system::MappedFile::open(url)) {
    const auto* bytes = static_cast<const uint8_t*>(data_.data());
    const uint64_t fileSize = data_.sizeBytes();
    if (fileSize < 8) throw CosyVoice3Error::invalidSafetensors("file smaller than 8 byte header: " + url.string());
    const uint64_t headerLength = readLittleEndian64(bytes);
    // Compared without adding, so a length near 2^64 cannot wrap around.
    if (headerLength > fileSize - 8) {
        throw CosyVoice3Error::invalidSafetensors("header length " + std::to_string(headerLength) +
                                                  " exceeds file size " + std::to_string(fileSize));
    }
    if (headerLength > maxHeaderBytes) {
        throw CosyVoice3Error::invalidSafetensors("header length " + std::to_string(headerLength) +
                                                  " exceeds the limit of " + std::to_string(maxHeaderBytes) + " bytes");
    }
    payloadStart_ = static_cast<int64_t>(8 + headerLength);
    // Entries are checked by name once the whole header has parsed, so a later syntax error still
    // wins and, of several bad entries, the first by name is reported.
    std::map<std::string, std::optional<TensorInfo>> entries;
    const Json header = platform::foundation::readJsonHandingOutMembers(
        std::string_view(reinterpret_cast<const char*>(bytes + 8), static_cast<size_t>(headerLength)), "__metadata__",
        [&](std::string name, Json&& entry) { entries.insert_or_assign(std::move(name), parseEntry(entry)); });
    if (!header.is_object()) throw CosyVoice3Error::invalidSafetensors("header is not a JSON object");
    const auto payloadBytes = static_cast<int64_t>(fileSize) - payloadStart_;
    for (auto& [name, info] : entries) {
        if (!info) throw CosyVoice3Error::invalidSafetensors("bad entry for tensor " + name);
        // A range is checked against the payload before anything is added to it, so that no
        // tensor can reach outside the file, however its offsets were written.
        const int64_t begin = info->dataStart;
        const int64_t end = info->dataEnd;
        if (begin < 0 || end < begin || end > payloadBytes) {
            throw CosyVoice3Error::invalidSafetensors(
                "data_offsets [" + std::to_string(begin) + ", " + std::to_string(end) + "] of tensor " + name +
                " lie outside the payload of " + std::to_string(payloadBytes) + " bytes");
        }
        info->dataStart = payloadStart_ + begin;
        info->dataEnd = payloadStart_ + end;
        tensors_.insert_or_assign(name, std::move(*info));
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
    return values.front();
}

size_t SafetensorsFile::byteSize(DType dtype) {
    switch (dtype) {
        case DType::i8:
        case DType::u8:
        case DType::boolean:
            return 1;
        case DType::f16:
        case DType::bf16:
        case DType::i16:
        case DType::u16:
            return 2;
        case DType::f32:
        case DType::i32:
        case DType::u32:
            return 4;
        case DType::f64:
        case DType::i64:
        case DType::u64:
            return 8;
    }
    return 1;
}

std::string_view SafetensorsFile::rawValue(DType dtype) {
    for (const auto& [code, text] : dtypeCodes) {
        if (code == dtype) return text;
    }
    return "";
}

std::optional<SafetensorsFile::DType> SafetensorsFile::dtypeFromRawValue(std::string_view rawValue) {
    for (const auto& [code, text] : dtypeCodes) {
        if (text == rawValue) return code;
    }
    return std::nullopt;
}

std::string describeShape(const std::vector<int64_t>& shape) { return platform::foundation::describeList(shape); }

}  // namespace tessaro
