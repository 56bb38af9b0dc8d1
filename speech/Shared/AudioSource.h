#pragma once

#include <string_view>

namespace tessaro {

// The kind of a live input; streaming transcription keys its live streams by it.
enum class AudioSource { microphone, system };

// The case name messages print: "microphone" or "system".
constexpr std::string_view audioSourceName(AudioSource source) {
    return source == AudioSource::system ? "system" : "microphone";
}

}  // namespace tessaro
