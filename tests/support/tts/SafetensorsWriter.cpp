/*
 * Builds safetensors test files in memory or on disk. A SafetensorsWriter keeps an ordered list of
 * entries: reserve() declares a tensor's size, fill() records byte pieces at offsets inside it,
 * and tensor() does both for one whole buffer. headerText() lays the tensors' data_offsets end to
 * end in entry order, unless offsets() overrides them or the entry is raw JSON. bytes() and
 * write() then put each recorded piece at the same running position after the 8-byte length field
 * and the header. write() sizes the file before writing any piece, so ranges that were never
 * filled stay as holes.
 */
#include "tests/support/tts/SafetensorsWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "platform/foundation/Json.h"
#include "platform/ml/Float16.h"

namespace tessaro::testing {

namespace {

// Owns a descriptor and closes it when the scope ends, so a throw after the open does not leave
// the file open.
struct WrittenFile {
    int fd;
    ~WrittenFile() { ::close(fd); }
};

// Loops because pwrite may put fewer bytes than asked; each pass advances both the source pointer
// and the file offset by what went through. A zero or negative return throws instead of retrying
// forever.
void writeAt(int fd, uint64_t offset, const uint8_t* data, size_t size, const std::filesystem::path& path) {
    for (size_t written = 0; written < size;) {
        const ssize_t put = ::pwrite(fd, data + written, size - written, static_cast<off_t>(offset + written));
        if (put <= 0) throw std::runtime_error("cannot write " + path.string());
        written += static_cast<size_t>(put);
    }
}

}  // namespace

// Converts each float to its 16-bit half pattern, then copies those words out in machine byte
// order, two bytes per value: three floats give six bytes.
std::vector<uint8_t> halfBytes(std::span<const float> values) {
    std::vector<uint16_t> bits(values.size());
    std::transform(values.begin(), values.end(), bits.begin(), platform::ml::float16BitsFromFloat);
    return littleEndianBytes(std::span<const uint16_t>(bits));
}

// The length field goes in as given and is never checked against the header, so a test can write a
// length that disagrees with the text that follows.
std::vector<uint8_t> safetensorsBytes(uint64_t lengthField, std::string_view headerText,
                                      std::span<const uint8_t> payload) {
    std::vector<uint8_t> bytes = littleEndianBytes({lengthField});
    bytes.insert(bytes.end(), headerText.begin(), headerText.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// Creates any missing parent folders, and O_TRUNC drops an existing file's old contents, so a
// shorter rewrite leaves no stale tail.
void writeBytes(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    std::filesystem::create_directories(path.parent_path());
    const WrittenFile file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (file.fd < 0) throw std::runtime_error("cannot create " + path.string());
    writeAt(file.fd, 0, bytes.data(), bytes.size(), path);
}

// Appends members until the text reaches `bytes`, so the result can overshoot by up to one member
// plus the closing brace; bytes of 0 or 1 give "{}", and 2 gives {"k0":"v"}.
std::string manyMembersObject(size_t bytes) {
    std::string object = "{";
    for (size_t i = 0; object.size() < bytes; ++i) {
        if (i > 0) object += ',';
        object += "\"k" + std::to_string(i) + "\":\"v\"";
    }
    return object + "}";
}

// Each one after the first adds two characters, hence the reserve of 2 * count + 1; count 3 gives
// "[1,1,1]".
std::string onesArray(size_t count) {
    std::string array = "[";
    array.reserve(2 * count + 1);
    for (size_t i = 0; i < count; ++i) array += i > 0 ? ",1" : "1";
    return array + "]";
}

// The size is read before data is moved, so the reservation matches the buffer exactly and the
// fill at offset 0 covers all of it.
SafetensorsWriter& SafetensorsWriter::tensor(const std::string& name, const std::string& dtype,
                                             std::vector<int64_t> shape, std::vector<uint8_t> data) {
    const auto size = data.size();
    reserve(name, dtype, std::move(shape), size);
    return fill(name, 0, std::move(data));
}

// Duplicate names are not rejected; entry() later finds only the first of them, while remove()
// drops them all.
SafetensorsWriter& SafetensorsWriter::reserve(const std::string& name, const std::string& dtype,
                                              std::vector<int64_t> shape, uint64_t byteCount) {
    entries_.push_back({name, "", dtype, std::move(shape), byteCount, "", {}});
    return *this;
}

// Parts may overlap and are laid down in call order by both bytes() and write(), so a later part
// wins where they overlap; an unknown name throws from entry().
SafetensorsWriter& SafetensorsWriter::fill(const std::string& name, uint64_t offsetBytes, std::vector<uint8_t> data) {
    Entry& tensor = entry(name);
    if (offsetBytes + data.size() > tensor.byteCount) throw std::out_of_range("fill past tensor " + name);
    tensor.parts.emplace_back(offsetBytes, std::move(data));
    return *this;
}

// Only the header text changes; the payload bytes are still placed at the entry's real running
// position.
SafetensorsWriter& SafetensorsWriter::offsets(const std::string& name, const std::string& json) {
    entry(name).offsetsJson = json;
    return *this;
}

// A raw entry has byteCount 0, so it takes no payload space and does not move later tensors'
// offsets.
SafetensorsWriter& SafetensorsWriter::rawEntry(const std::string& name, const std::string& json) {
    entries_.push_back({name, json, "", {}, 0, "", {}});
    return *this;
}

// Removing an entry also moves the computed offsets of every tensor after it down by its
// byteCount.
SafetensorsWriter& SafetensorsWriter::remove(const std::string& name) {
    std::erase_if(entries_, [&](const Entry& e) { return e.name == name; });
    return *this;
}

SafetensorsWriter::Entry& SafetensorsWriter::entry(const std::string& name) {
    const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.name == name; });
    if (found == entries_.end()) throw std::out_of_range("no tensor " + name);
    return *found;
}

std::string SafetensorsWriter::headerText() const {
    using platform::foundation::OrderedJson;
    // Member by member, so that raw members of any size go in as they stand.
    std::string header = "{";
    // Running payload offset: tensors of 4 and 6 bytes get [0,4] and [4,10]. An overridden entry
    // still advances it by its byteCount.
    uint64_t begin = 0;
    for (const auto& e : entries_) {
        if (header.size() > 1) header += ',';
        header += OrderedJson(e.name).dump() + ':';
        // Raw entries skip the dtype, shape and offset fields and leave the running offset
        // unchanged.
        if (!e.rawJson.empty()) {
            header += e.rawJson;
            continue;
        }
        header += "{\"dtype\":" + OrderedJson(e.dtype).dump() + ",\"shape\":" + OrderedJson(e.shape).dump() +
                  ",\"data_offsets\":" +
                  (e.offsetsJson.empty() ? OrderedJson::array({begin, begin + e.byteCount}).dump() : e.offsetsJson) +
                  "}";
        begin += e.byteCount;
    }
    return header + "}";
}

uint64_t SafetensorsWriter::payloadBytes() const {
    uint64_t total = 0;
    for (const auto& e : entries_) total += e.byteCount;
    return total;
}

// Each part goes to payloadStart plus the entry's running offset plus the part's own offset; bytes
// never filled stay zero from the resize. With a 20-byte header the payload starts at 28.
std::vector<uint8_t> SafetensorsWriter::bytes() const {
    const std::string header = headerText();
    std::vector<uint8_t> bytes = safetensorsBytes(header.size(), header);
    const size_t payloadStart = bytes.size();
    bytes.resize(payloadStart + payloadBytes());
    uint64_t begin = payloadStart;
    for (const auto& e : entries_) {
        for (const auto& [offset, data] : e.parts) std::copy(data.begin(), data.end(), bytes.begin() + static_cast<ptrdiff_t>(begin + offset));
        begin += e.byteCount;
    }
    return bytes;
}

// The length field and header are written first through writeBytes, then the file is reopened
// without truncation. ftruncate extends it to its full size, so unwritten gaps read as zeros.
// begin starts at 8 plus the header length, the same layout bytes() produces.
void SafetensorsWriter::write(const std::filesystem::path& path) const {
    const std::string header = headerText();
    writeBytes(path, safetensorsBytes(header.size(), header));
    const WrittenFile file{::open(path.c_str(), O_WRONLY | O_CLOEXEC)};
    if (file.fd < 0) throw std::runtime_error("cannot open " + path.string());
    uint64_t begin = 8 + header.size();
    if (::ftruncate(file.fd, static_cast<off_t>(begin + payloadBytes())) != 0) {
        throw std::runtime_error("cannot size " + path.string());
    }
    for (const auto& e : entries_) {
        for (const auto& [offset, data] : e.parts) writeAt(file.fd, begin + offset, data.data(), data.size(), path);
        begin += e.byteCount;
    }
}

}  // namespace tessaro::testing
