/*
 * Parses a vocabulary key as a signed decimal int, rejecting any other form.
 */
#include "speech/ASR/Parakeet/VocabularyTokenId.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

namespace tessaro {

std::optional<int> vocabularyTokenId(std::string_view key) {
    // The sign is noted before it is stripped, so a second sign, as in "--5", then fails the digit
    // check.
    const bool negative = !key.empty() && key.front() == '-';
    if (!key.empty() && (key.front() == '+' || key.front() == '-')) key.remove_prefix(1);
    if (key.empty() || !std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return std::nullopt;
    }
    int64_t magnitude = 0;
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), magnitude);
    if (error != std::errc() || end != key.data() + key.size()) return std::nullopt;
    const int64_t value = negative ? -magnitude : magnitude;
    // "2147483648" parses as int64 but fails this check, while "-2147483648" fits. Digit runs too
    // long for int64 already fail from_chars.
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(value);
}

}  // namespace tessaro
