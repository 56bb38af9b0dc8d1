#pragma once

#include <string>
#include <string_view>

namespace platform::text {

constexpr char32_t replacementCharacter = 0xFFFD;

// Decodes the scalar at byte offset i and moves i past it. A malformed, overlong, surrogate or
// truncated sequence gives U+FFFD and moves past one byte.
char32_t nextScalar(std::string_view text, size_t& i);

void appendUtf8(std::string& out, char32_t scalar);

// The text with every malformed sequence replaced by U+FFFD.
std::string repairUtf8(std::string_view text);

// Bytes decoded as UTF-8 with one U+FFFD for each maximal ill-formed subpart (the longest start
// of a well-formed sequence, or one byte that starts none), so valid text around a cut or stray
// byte survives unchanged.
std::string decodeUtf8Lossy(std::string_view bytes);

// True when every byte is below 0x80: then every byte is one scalar.
bool isAsciiText(std::string_view text);

// The text without a leading UTF-8 byte-order mark, which an editor may write at a file's start.
std::string_view withoutByteOrderMark(std::string_view text);

// True when the text is well-formed UTF-8 (no overlong form, surrogate, truncated sequence or
// scalar above U+10FFFF).
bool isValidUtf8(std::string_view text);

}  // namespace platform::text
