#pragma once

#include <string_view>

namespace tessaro {

// Precision of the PocketTTS flow language-model step bundle, chosen by the caller.
enum class PocketTtsPrecision { fp16, int8 };

// The case's name as log lines show it: "fp16" or "int8".
constexpr std::string_view precisionName(PocketTtsPrecision precision) {
    return precision == PocketTtsPrecision::fp16 ? "fp16" : "int8";
}

}  // namespace tessaro
