#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessaro {

// The value of a numeric speaker id: an optional single leading "+" or "-", then one or more
// ASCII digits and nothing else, inside the signed 64-bit range ("12", "+12", "-4"). Nothing for
// any other text ("", "+", " 12", "12a", "speaker_1").
std::optional<int64_t> numericSpeakerId(std::string_view id);

}  // namespace tessaro
