#pragma once

namespace tessaro {

// The speech synthesis engines. There is no case for the Magpie engine.
enum class TtsBackend { kokoro, pocketTts, cosyvoice3, kokoroAne, styletts2 };

}  // namespace tessaro
