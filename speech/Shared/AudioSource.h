#pragma once

namespace tessaro {

// The kind of a live input; streaming transcription keys its live streams by it.
enum class AudioSource { microphone, system };

}  // namespace tessaro
