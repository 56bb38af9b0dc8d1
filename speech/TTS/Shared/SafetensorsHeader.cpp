#include "speech/TTS/Shared/SafetensorsHeader.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <utility>
#include <variant>

#include "platform/foundation/Json.h"
#include "platform/foundation/TextFormat.h"
#include "platform/text/Utf8.h"

namespace tessaro {

namespace {

using platform::foundation::Json;
using SafetensorsDType = SafetensorsHeader::DType;
using SafetensorsCase = SafetensorsHeader::Error::Case;

constexpr std::array<std::pair<SafetensorsDType, std::string_view>, 13> safetensorsDTypeCodes{{
    {SafetensorsDType::f16, "F16"},
    {SafetensorsDType::bf16, "BF16"},
    {SafetensorsDType::f32, "F32"},
    {SafetensorsDType::f64, "F64"},
    {SafetensorsDType::i8, "I8"},
    {SafetensorsDType::i16, "I16"},
    {SafetensorsDType::i32, "I32"},
    {SafetensorsDType::i64, "I64"},
    {SafetensorsDType::u8, "U8"},
    {SafetensorsDType::u16, "U16"},
    {SafetensorsDType::u32, "U32"},
    {SafetensorsDType::u64, "U64"},
    {SafetensorsDType::boolean, "BOOL"},
}};

uint64_t headerLengthField(const uint8_t* bytes) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

// Whether the text, past a byte-order mark and white space as the parser skips them, opens an
// array: no object, and refused before the parser builds what may be millions of elements.
bool opensArray(std::string_view text) {
    text = platform::text::withoutByteOrderMark(text);
    const size_t first = text.find_first_not_of(" \t\n\r");
    return first != std::string_view::npos && text[first] == '[';
}

// An integral JSON number within the 64-bit signed range; written as 2.0 counts too.
std::optional<int64_t> integralNumber(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<uint64_t>();
        if (!std::in_range<int64_t>(number)) return std::nullopt;
        return static_cast<int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Both bounds are exact doubles: the range is [-2^63, 2^63).
        if (d != std::trunc(d) || !(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
        return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

// Whether dimensions, none negative, multiply to at most `limit`, found without overflow.
bool elementCountAtMost(const std::vector<int64_t>& shape, uint64_t limit) {
    if (std::find(shape.begin(), shape.end(), 0) != shape.end()) return true;
    uint64_t count = 1;
    for (const int64_t dimension : shape) {
        if (static_cast<uint64_t>(dimension) > limit / count) return false;
        count *= static_cast<uint64_t>(dimension);
    }
    return true;
}

// What is wrong with one entry, kept until the whole header has been read.
struct EntryProblem {
    SafetensorsCase kind;
    std::vector<int64_t> shape;
    int64_t begin = 0;
    int64_t end = 0;
};

// One header member: a tensor, a problem, or nothing (a member the rules pass over).
using CheckedEntry = std::variant<std::monostate, SafetensorsHeader::Tensor, EntryProblem>;

CheckedEntry checkEntry(const Json& entry, const SafetensorsHeader::Rules& rules, int64_t payloadStart,
                        int64_t payloadBytes) {
    if (!entry.is_object()) {
        if (rules.skipsMembersThatAreNoObjects) return std::monostate{};
        return EntryProblem{SafetensorsCase::badEntry, {}};
    }
    const auto dtype = entry.find("dtype");
    const auto shape = entry.find("shape");
    const auto offsets = entry.find("data_offsets");
    if (dtype == entry.end() || !dtype->is_string() || shape == entry.end() || !shape->is_array() ||
        offsets == entry.end() || !offsets->is_array() || offsets->size() != 2) {
        return EntryProblem{SafetensorsCase::badEntry, {}};
    }
    const auto& code = dtype->get_ref<const std::string&>();
    if (!rules.keepsUnknownDTypes && !SafetensorsHeader::dtypeFromRawValue(code)) {
        return EntryProblem{SafetensorsCase::badEntry, {}};
    }
    SafetensorsHeader::Tensor tensor{code, {}, 0, 0};
    // At most maxDimensions: the entry's values were counted while it was read.
    tensor.shape.reserve(shape->size());
    for (const Json& dimension : *shape) {
        const auto value = integralNumber(dimension);
        if (!value) return EntryProblem{SafetensorsCase::badShape, {}};
        tensor.shape.push_back(*value);
    }
    if (std::any_of(tensor.shape.begin(), tensor.shape.end(), [](int64_t d) { return d < 0; })) {
        return EntryProblem{SafetensorsCase::negativeDimension, std::move(tensor.shape)};
    }
    // Every element takes at least a byte, so a shape of more elements than the payload has bytes
    // describes no tensor of this file; its products cannot overflow further on.
    if (!elementCountAtMost(tensor.shape, static_cast<uint64_t>(payloadBytes))) {
        return EntryProblem{SafetensorsCase::shapePastPayload, std::move(tensor.shape)};
    }
    const auto begin = integralNumber((*offsets)[0]);
    const auto end = integralNumber((*offsets)[1]);
    if (!begin || !end) return EntryProblem{SafetensorsCase::badOffsets, {}};
    // Checked against the payload before anything is added to them, so that no tensor can reach
    // outside the file, however its offsets were written.
    if (*end < *begin) return EntryProblem{SafetensorsCase::reversedRange, {}, *begin, *end};
    if (*begin < 0) return EntryProblem{SafetensorsCase::rangeBeforePayload, {}, *begin, *end};
    if (*end > payloadBytes) return EntryProblem{SafetensorsCase::rangePastPayload, {}, *begin, *end};
    tensor.dataStart = payloadStart + *begin;
    tensor.dataEnd = payloadStart + *end;
    return tensor;
}

std::string describeProblem(const EntryProblem& problem, const std::string& name, uint64_t payloadBytes) {
    switch (problem.kind) {
        case SafetensorsCase::negativeDimension:
            return "shape " + platform::foundation::describeList(problem.shape) + " of tensor " + name +
                   " has a negative dimension";
        case SafetensorsCase::shapePastPayload:
            return "shape " + platform::foundation::describeList(problem.shape) + " of tensor " + name +
                   " has more elements than the payload of " + std::to_string(payloadBytes) + " bytes";
        case SafetensorsCase::reversedRange:
        case SafetensorsCase::rangeBeforePayload:
        case SafetensorsCase::rangePastPayload:
            return "data_offsets [" + std::to_string(problem.begin) + ", " + std::to_string(problem.end) +
                   "] of tensor " + name + " lie outside the payload of " + std::to_string(payloadBytes) + " bytes";
        default:
            return "bad entry for tensor " + name;
    }
}

}  // namespace

SafetensorsHeader::Error::Error(Case kind, std::string description, uint64_t fileBytes, uint64_t headerLength)
    : tessaro::Error(std::move(description)), kind_(kind), fileBytes_(fileBytes), headerLength_(headerLength) {}

SafetensorsHeader::SafetensorsHeader(std::span<const uint8_t> fileBytes, Rules rules) {
    const uint64_t fileSize = fileBytes.size();
    if (fileSize < 8) throw Error(SafetensorsCase::fileTooSmall, "file smaller than 8 byte header", fileSize, 0);
    const uint64_t headerLength = headerLengthField(fileBytes.data());
    // Compared without adding, so a length near 2^64 cannot wrap around.
    if (headerLength > fileSize - 8) {
        throw Error(SafetensorsCase::headerPastFile,
                    "header length " + std::to_string(headerLength) + " exceeds file size " + std::to_string(fileSize),
                    fileSize, headerLength);
    }
    if (headerLength > maxHeaderBytes) {
        throw Error(SafetensorsCase::headerOverLimit,
                    "header length " + std::to_string(headerLength) + " exceeds the limit of " +
                        std::to_string(maxHeaderBytes) + " bytes",
                    fileSize, headerLength);
    }
    const auto refusal = [&](SafetensorsCase kind, std::string description) {
        return Error(kind, std::move(description), fileSize, headerLength);
    };
    const std::string_view text(reinterpret_cast<const char*>(fileBytes.data() + 8), static_cast<size_t>(headerLength));
    if (opensArray(text)) throw refusal(SafetensorsCase::notAnObject, "header is not a JSON object");

    payloadStart_ = static_cast<int64_t>(8 + headerLength);
    const auto payloadBytes = static_cast<int64_t>(fileSize - 8 - headerLength);
    // Every entry is checked as it arrives, but a problem is reported only once the whole header
    // has parsed, so that a later syntax error still wins and, of several bad entries, the first by
    // name is reported. Only that first one is kept: a header of a million bad members costs no
    // more than one. So a repeated name replaces an earlier entry but never mends a broken one.
    std::optional<std::pair<std::string, EntryProblem>> firstProblem;
    // The parser refuses any other top level than an object or the array refused above.
    try {
        platform::foundation::readJsonHandingOutMembers(
            text, "__metadata__",
            [&](std::string name, Json&& entry) {
                CheckedEntry checked = checkEntry(entry, rules, payloadStart_, payloadBytes);
                if (auto* tensor = std::get_if<Tensor>(&checked)) {
                    tensors_.insert_or_assign(std::move(name), std::move(*tensor));
                } else if (auto* problem = std::get_if<EntryProblem>(&checked)) {
                    if (!firstProblem || name < firstProblem->first) {
                        firstProblem.emplace(std::move(name), std::move(*problem));
                    }
                } else {
                    tensors_.erase(name);  // the rules pass over what now stands under the name
                }
            },
            maxEntryValues);
    } catch (const platform::foundation::JsonMemberTooLarge& error) {
        Error tooLarge = refusal(SafetensorsCase::entryTooLarge,
                                 "entry for tensor " + error.key() + " holds more than " +
                                     std::to_string(maxEntryValues) + " values (a dtype, a shape of at most " +
                                     std::to_string(maxDimensions) + " dimensions, two offsets)");
        tooLarge.tensor_ = error.key();
        throw tooLarge;
    }
    if (firstProblem) {
        auto& [name, problem] = *firstProblem;
        Error error = refusal(problem.kind, describeProblem(problem, name, static_cast<uint64_t>(payloadBytes)));
        error.tensor_ = name;
        error.shape_ = std::move(problem.shape);
        error.begin_ = problem.begin;
        error.end_ = problem.end;
        throw error;
    }
}

SafetensorsHeader::SafetensorsHeader(std::span<const uint8_t> fileBytes) : SafetensorsHeader(fileBytes, Rules{}) {}

size_t SafetensorsHeader::byteSize(DType dtype) {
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

std::string_view SafetensorsHeader::rawValue(DType dtype) {
    for (const auto& [code, text] : safetensorsDTypeCodes) {
        if (code == dtype) return text;
    }
    return "";
}

std::optional<SafetensorsHeader::DType> SafetensorsHeader::dtypeFromRawValue(std::string_view rawValue) {
    for (const auto& [code, text] : safetensorsDTypeCodes) {
        if (text == rawValue) return code;
    }
    return std::nullopt;
}

}  // namespace tessaro
