#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/AudioFormat.h"
#include "platform/audio/PCMBuffer.h"

namespace platform::audio {

// Whether the process may record the microphone; the numbers are the other platform's.
enum class AuthorizationStatus { notDetermined = 0, restricted = 1, denied = 2, authorized = 3 };

// "notDetermined", "restricted", "denied" or "authorized".
std::string authorizationStatusName(AuthorizationStatus status);

// The default input of the audio server, delivering buffers on a capture thread of its own.
class CaptureEngine {
public:
    // Called on the capture thread with each buffer of the tap's format.
    using TapBlock = std::function<void(const PCMBuffer& buffer)>;

    virtual ~CaptureEngine() = default;

    // The default input's native format (rate and channels, 32-bit float not interleaved).
    // Throws foundation::PlatformException when the input cannot be described.
    virtual AudioFormat inputFormat() = 0;
    // One tap at a time: installing a second throws foundation::PlatformException.
    virtual void installTap(uint32_t bufferSizeFrames, const AudioFormat& format, TapBlock block) = 0;
    // Once it returns, the block is no longer called; removing no tap does nothing.
    virtual void removeTap() = 0;
    // Throws foundation::PlatformException when capture cannot begin.
    virtual void start() = 0;
    // Stopping a stopped engine does nothing.
    virtual void stop() = 0;
};

// The audio server's input sources (monitors of outputs excluded), named by their server ids.
// Every query answers nothing when the server cannot tell.
class InputDevices {
public:
    virtual ~InputDevices() = default;
    virtual std::optional<std::vector<std::string>> deviceIDs() = 0;
    virtual std::optional<uint32_t> inputChannelCount(const std::string& deviceID) = 0;
    // From the device's form factor ("internal") or bus ("pci" and the like).
    virtual std::optional<bool> isBuiltInTransport(const std::string& deviceID) = 0;
    // The device's description, as a user sees it.
    virtual std::optional<std::string> deviceName(const std::string& deviceID) = 0;
    virtual std::optional<std::string> defaultInputDevice() = 0;
    // False when the server refused or could not be reached.
    virtual bool setDefaultInputDevice(const std::string& deviceID) = 0;
};

// The audio services of the session.
class AudioSystem {
public:
    virtual ~AudioSystem() = default;
    virtual std::unique_ptr<CaptureEngine> makeCaptureEngine() = 0;
    virtual AuthorizationStatus microphoneAuthorizationStatus() = 0;
    // The completion runs once, on any thread, with whether access was granted.
    virtual void requestMicrophoneAccess(std::function<void(bool granted)> completion) = 0;
    virtual InputDevices& inputDevices() = 0;
};

// The process's audio services. Any thread may call.
std::shared_ptr<AudioSystem> audioSystem();
// Replaces the process's audio services (tests install a fake) and returns the ones it replaced;
// nullptr makes the next audioSystem() make the session's own again.
std::shared_ptr<AudioSystem> setAudioSystem(std::shared_ptr<AudioSystem> replacement);

}  // namespace platform::audio
