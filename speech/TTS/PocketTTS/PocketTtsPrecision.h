#pragma once

namespace tessaro {

// Precision of the PocketTTS flow language-model step bundle, chosen by the caller.
enum class PocketTtsPrecision { fp16, int8 };

}  // namespace tessaro
