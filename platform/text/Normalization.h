#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::text {

// Unicode normalization forms of a UTF-8 text; malformed bytes are read as U+FFFD.
std::string nfc(std::string_view text);
std::string nfd(std::string_view text);
std::string nfkc(std::string_view text);

// True when the two texts are canonically equivalent (a precomposed letter equals its
// decomposed form); nothing else, such as case or compatibility forms, is folded.
bool canonicallyEqual(std::string_view a, std::string_view b);

// The scalar's canonical combining class: 0 for a starter, which canonical reordering never moves.
uint8_t canonicalCombiningClass(char32_t scalar);

// Appends the scalar's full canonical decomposition (its NFD form, in canonical order) to `out`.
void appendCanonicalDecomposition(std::u32string& out, char32_t scalar);

}  // namespace platform::text
