#include "speech/Diarizer/Clustering/SpeakerId.h"

#include <charconv>

namespace tessaro {

std::optional<int64_t> numericSpeakerId(std::string_view id) {
    // from_chars takes a leading "-" but not "+"; after the sign only digits may follow.
    std::string_view digits = id;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    if (id.front() == '+') id.remove_prefix(1);
    int64_t value = 0;
    const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), value);
    if (error != std::errc() || end != id.data() + id.size()) return std::nullopt;
    return value;
}

}  // namespace tessaro
