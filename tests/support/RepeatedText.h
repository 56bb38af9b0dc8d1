#pragma once

#include <cstddef>
#include <string>

namespace tessaro::testing {

// The piece (a character of any length in bytes, or a longer text) `count` times over.
inline std::string repeatedText(const std::string& piece, size_t count) {
    std::string text;
    text.reserve(piece.size() * count);
    for (size_t i = 0; i < count; ++i) text += piece;
    return text;
}

}  // namespace tessaro::testing
