/*
 * Decodes, encodes and checks UTF-8. nextScalar is the decoder that repairUtf8 and isValidUtf8
 * build on: it reads one scalar or, on any malformed sequence, steps one byte and returns U+FFFD.
 * decodeUtf8Lossy instead gives one U+FFFD per malformed sequence it can follow.
 */
#include "platform/text/Utf8.h"

#include <cstdint>

namespace platform::text {

// Requires i < text.size(). Rejects missing or non-continuation bytes, overlong forms, values
// above 0x10FFFF and surrogates. Example: C0 80 decodes to 0, below its minimum 0x80, so it gives
// U+FFFD and i moves one byte; the stray 80 then gives a second.
char32_t nextScalar(std::string_view text, size_t& i) {
    const auto lead = static_cast<uint8_t>(text[i]);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    int length;
    char32_t scalar;
    char32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, scalar = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, scalar = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, scalar = lead & 0x07, minimum = 0x10000;
    } else {
        ++i;
        return replacementCharacter;
    }
    if (i + static_cast<size_t>(length) > text.size()) {
        ++i;
        return replacementCharacter;
    }
    for (int k = 1; k < length; ++k) {
        const auto byte = static_cast<uint8_t>(text[i + static_cast<size_t>(k)]);
        if ((byte & 0xC0) != 0x80) {
            ++i;
            return replacementCharacter;
        }
        scalar = (scalar << 6) | (byte & 0x3F);
    }
    if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
        ++i;
        return replacementCharacter;
    }
    i += static_cast<size_t>(length);
    return scalar;
}

// Picks one to four bytes by the value's range: U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string repairUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Each malformed byte becomes the three bytes of U+FFFD, so the result can outgrow the
    // reserve.
    for (size_t i = 0; i < text.size();) appendUtf8(out, nextScalar(text, i));
    return out;
}

bool isValidUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const size_t start = i;
        // A real U+FFFD takes three bytes; a malformed sequence yields it after one.
        if (nextScalar(text, i) == replacementCharacter && i - start == 1) return false;
    }
    return true;
}

std::string decodeUtf8Lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        size_t length = 0;
        unsigned char secondLow = 0x80;
        unsigned char secondHigh = 0xBF;
        // C0, C1, F5 and above, and stray continuation bytes keep length 0, so each yields one
        // U+FFFD for one byte.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // These second-byte bounds exclude overlong forms after E0 and F0, surrogates after ED
            // and values past U+10FFFF after F4.
            if (lead == 0xE0) secondLow = 0xA0;
            if (lead == 0xED) secondHigh = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) secondLow = 0x90;
            if (lead == 0xF4) secondHigh = 0x8F;
        }
        size_t taken = 1;
        // A short or broken sequence yields one U+FFFD for all bytes taken: E2 82 41 takes two
        // bytes as one U+FFFD, then keeps 41 as "A".
        while (length != 0 && taken < length && i + taken < bytes.size()) {
            const auto next = static_cast<unsigned char>(bytes[i + taken]);
            const unsigned char low = taken == 1 ? secondLow : 0x80;
            const unsigned char high = taken == 1 ? secondHigh : 0xBF;
            if (next < low || next > high) break;
            ++taken;
        }
        if (length != 0 && taken == length) {
            out.append(bytes.substr(i, length));
        } else {
            appendUtf8(out, replacementCharacter);
        }
        i += taken;
    }
    return out;
}

std::string_view withoutByteOrderMark(std::string_view text) {
    constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
    if (text.starts_with(byteOrderMark)) text.remove_prefix(byteOrderMark.size());
    return text;
}

bool isAsciiText(std::string_view text) {
    for (const char byte : text) {
        if (static_cast<unsigned char>(byte) >= 0x80) return false;
    }
    return true;
}

}  // namespace platform::text
