#pragma once

#include <optional>
#include <string_view>

namespace tessaro {

// The token id of a vocabulary file's key: decimal digits with an optional "+" or "-". Any other
// key, or one beyond the range of an int (no decoder can emit it), gives none.
std::optional<int> vocabularyTokenId(std::string_view key);

}  // namespace tessaro
