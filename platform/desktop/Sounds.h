#pragma once

#include <memory>
#include <string_view>

namespace platform::desktop {

// A short event sound of the desktop's sound theme. Main thread only.
class Sound {
public:
    virtual ~Sound() = default;
    // Starts the sound from the start; false when it cannot be played (no sound device, say).
    virtual bool play() = 0;
    virtual void stop() = 0;
    virtual bool isPlaying() = 0;
};

class Sounds {
public:
    virtual ~Sounds() = default;
    // The sound the other platform calls by this system-sound name ("Glass"); nothing when the
    // desktop has no sound for it or cannot play sounds.
    virtual std::shared_ptr<Sound> systemSound(std::string_view name) = 0;
};

// The process's sounds: on first use, the desktop's event sounds.
std::shared_ptr<Sounds> sounds();
// Replaces them (tests install a fake) and returns the ones replaced; nullptr makes the next
// sounds() open the desktop's afresh.
std::shared_ptr<Sounds> setSounds(std::shared_ptr<Sounds> replacement);

}  // namespace platform::desktop
