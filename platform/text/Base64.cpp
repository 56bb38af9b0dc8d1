/*
 * Decodes base64 by shifting six bits for each alphabet character into an accumulator and writing
 * three bytes for every four digits. An "=" is only counted; it ends the data, and trailing digits
 * are handled after the loop.
 */
#include "platform/text/Base64.h"

namespace platform::text {

namespace {

int base64DigitValue(char character) {
    if (character >= 'A' && character <= 'Z') return character - 'A';
    if (character >= 'a' && character <= 'z') return character - 'a' + 26;
    if (character >= '0' && character <= '9') return character - '0' + 52;
    if (character == '+') return 62;
    if (character == '/') return 63;
    return -1;
}

}  // namespace

std::optional<std::vector<uint8_t>> decodeBase64(std::string_view text) {
    std::vector<uint8_t> bytes;
    // Room for three bytes per full group plus a partial one; 8 characters reserve 9.
    bytes.reserve(text.size() / 4 * 3 + 3);
    uint32_t accumulator = 0;
    int digits = 0;
    int padding = 0;
    for (const char character : text) {
        if (character == '=') {
            ++padding;
            continue;
        }
        const int value = base64DigitValue(character);
        if (value < 0) continue;
        if (padding > 0) return std::nullopt;
        accumulator = (accumulator << 6) | static_cast<uint32_t>(value);
        // Four digits fill 24 bits, written high byte first.
        if (++digits == 4) {
            bytes.push_back(static_cast<uint8_t>(accumulator >> 16));
            bytes.push_back(static_cast<uint8_t>(accumulator >> 8));
            bytes.push_back(static_cast<uint8_t>(accumulator));
            accumulator = 0;
            digits = 0;
        }
    }
    // One leftover digit holds 6 bits, too few for a byte; more than two "=" is rejected too.
    if (digits == 1 || padding > 2) return std::nullopt;
    // Two digits hold 12 bits, one byte plus 4 dropped: "TQ" is 19 << 6 | 16 = 1232, and 1232 >> 4
    // = 77, "M".
    if (digits == 2) bytes.push_back(static_cast<uint8_t>(accumulator >> 4));
    // Three digits hold 18 bits, two bytes plus 2 dropped bits.
    if (digits == 3) {
        bytes.push_back(static_cast<uint8_t>(accumulator >> 10));
        bytes.push_back(static_cast<uint8_t>(accumulator >> 2));
    }
    return bytes;
}

}  // namespace platform::text
