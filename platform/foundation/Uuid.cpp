/*
 * Parses and prints the 36-character hyphenated text of a 16-byte identifier, and hashes it for
 * unordered containers. fromString skips the hyphen positions and packs two hex digits into each
 * byte. uuidString writes the bytes back in upper case, so text in lower case does not come back
 * unchanged.
 */
#include "platform/foundation/Uuid.h"

namespace platform::foundation {

namespace {

// Gives -1 for any character that is not a hex digit, which fromString treats as a reason to
// reject the whole text.
int uuidHexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// These are text indices, not byte indices: they split the 32 digits into groups of 8, 4, 4, 4 and
// 12.
bool isUuidHyphenPosition(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

std::optional<Uuid> Uuid::fromString(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Bytes bytes{};
    size_t nibble = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (isUuidHyphenPosition(i)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        const int value = uuidHexValue(text[i]);
        if (value < 0) return std::nullopt;
        // Even nibbles fill a byte's high half and odd ones its low half, so "E6" becomes 0xE0 |
        // 0x6 = 0xE6. The OR depends on bytes starting out zeroed.
        bytes[nibble / 2] = static_cast<uint8_t>(bytes[nibble / 2] | (nibble % 2 == 0 ? value << 4 : value));
        ++nibble;
    }
    return Uuid(bytes);
}

std::string Uuid::uuidString() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < bytes_.size(); ++i) {
        // Hyphens come before bytes 4, 6, 8 and 10, which is 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[bytes_[i] >> 4];
        text += digits[bytes_[i] & 0x0F];
    }
    return text;
}

}  // namespace platform::foundation

size_t std::hash<platform::foundation::Uuid>::operator()(const platform::foundation::Uuid& uuid) const noexcept {
    // Identifiers are mostly random, so folding the two halves together mixes well enough.
    uint64_t high = 0;
    uint64_t low = 0;
    // Reads the first eight bytes into high and the last eight into low, most significant byte
    // first.
    for (size_t i = 0; i < 8; ++i) {
        high = (high << 8) | uuid.bytes()[i];
        low = (low << 8) | uuid.bytes()[i + 8];
    }
    // A plain xor would give zero for every identifier whose halves are equal; multiplying low
    // first breaks that pattern.
    return static_cast<size_t>(high ^ (low * 0x9E3779B97F4A7C15ull));
}
