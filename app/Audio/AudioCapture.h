#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/audio/AudioFormat.h"
#include "platform/audio/AudioFormatConverter.h"
#include "platform/audio/AudioSystem.h"
#include "platform/audio/PCMBuffer.h"
#include "speech/Shared/Error.h"

namespace morvane {

class AudioCaptureError : public tessaro::Error {
public:
    enum class Case { microphoneUnavailable };

    static AudioCaptureError microphoneUnavailable(platform::audio::AuthorizationStatus status);

    Case errorCase() const noexcept { return Case::microphoneUnavailable; }
    platform::audio::AuthorizationStatus status() const noexcept { return status_; }

private:
    AudioCaptureError(platform::audio::AuthorizationStatus status, std::string description)
        : Error(std::move(description)), status_(status) {}

    platform::audio::AuthorizationStatus status_;
};

// Records the default input, converts it to 16 kHz mono floats and meters every converted chunk
// into 11 levels. Start and stop belong to one thread; the engine's capture thread appends.
class AudioCapture {
public:
    using LevelHandler = std::function<void(const std::vector<float>& levels)>;

    static constexpr uint32_t tapBufferFrames = 1024;
    static constexpr double targetSampleRate = 16000;

    // The handler runs on the capture thread for each chunk, and on the stopping thread with
    // 11 zeros when a capture stops.
    explicit AudioCapture(LevelHandler onLevels = {},
                          std::shared_ptr<platform::audio::AudioSystem> system = platform::audio::audioSystem());
    ~AudioCapture();
    AudioCapture(const AudioCapture&) = delete;
    AudioCapture& operator=(const AudioCapture&) = delete;

    // Begins a capture; does nothing while one runs. Throws AudioCaptureError when the microphone
    // is not authorized, or the engine's error, after which the engine is left as it was.
    void start();
    // Ends a running capture and returns its samples; empty when no capture ran since the last
    // stop, so a refused start never hands back an earlier capture's audio.
    std::vector<float> stop();
    bool isRunning() const noexcept { return running_; }

    // The 11 levels of one chunk: the loudness of 11 consecutive segments, -50 dBFS and below 0,
    // -6 dBFS and above 1, linear in decibels between.
    static std::vector<float> meterLevels(const float* chunk, size_t count);
    static std::vector<float> meterLevels(const std::vector<float>& chunk) {
        return meterLevels(chunk.data(), chunk.size());
    }

private:
    void appendConverted(const platform::audio::PCMBuffer& buffer);

    std::shared_ptr<platform::audio::AudioSystem> system_;
    std::unique_ptr<platform::audio::CaptureEngine> engine_;
    platform::audio::AudioFormat target_;
    LevelHandler onLevels_;
    std::unique_ptr<platform::audio::AudioFormatConverter> converter_;  // read by the capture thread only
    std::mutex lock_;                                                   // guards samples_
    std::vector<float> samples_;
    bool running_ = false;
};

}  // namespace morvane
