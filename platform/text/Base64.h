#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace platform::text {

// Decodes base64 (the standard alphabet with "=" padding). Characters outside the alphabet, such
// as line breaks and spaces, are skipped. Nothing when the text is not decodable: a lone final
// character, or data after the padding.
std::optional<std::vector<uint8_t>> decodeBase64(std::string_view text);

}  // namespace platform::text
