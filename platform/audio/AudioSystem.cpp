#include "platform/audio/AudioSystem.h"

#include <mutex>
#include <utility>

#include "platform/foundation/PlatformError.h"

namespace platform::audio {

namespace {

using foundation::PlatformError;
using foundation::PlatformException;

PlatformException noAudioServer() {
    return PlatformException(PlatformError::make(PlatformError::posixDomain, 0,
                                                 "capture: this build has no audio server support"));
}

// The session's services when the build has no audio server client: capture fails clearly and
// the devices are unknown.
class ServerlessCaptureEngine final : public CaptureEngine {
public:
    AudioFormat inputFormat() override { throw noAudioServer(); }
    void installTap(uint32_t, const AudioFormat&, TapBlock) override { throw noAudioServer(); }
    void removeTap() override {}
    void start() override { throw noAudioServer(); }
    void stop() override {}
};

class ServerlessInputDevices final : public InputDevices {
public:
    std::optional<std::vector<std::string>> deviceIDs() override { return std::nullopt; }
    std::optional<uint32_t> inputChannelCount(const std::string&) override { return std::nullopt; }
    std::optional<bool> isBuiltInTransport(const std::string&) override { return std::nullopt; }
    std::optional<std::string> deviceName(const std::string&) override { return std::nullopt; }
    std::optional<std::string> defaultInputDevice() override { return std::nullopt; }
    bool setDefaultInputDevice(const std::string&) override { return false; }
};

// Linux has no microphone permission: access is always authorized.
class SessionAudioSystem final : public AudioSystem {
public:
    std::unique_ptr<CaptureEngine> makeCaptureEngine() override { return std::make_unique<ServerlessCaptureEngine>(); }
    AuthorizationStatus microphoneAuthorizationStatus() override { return AuthorizationStatus::authorized; }
    void requestMicrophoneAccess(std::function<void(bool)> completion) override { completion(true); }
    InputDevices& inputDevices() override { return devices_; }

private:
    ServerlessInputDevices devices_;
};

std::mutex& audioSystemMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<AudioSystem>& installedAudioSystem() {
    static std::shared_ptr<AudioSystem> installed;
    return installed;
}

}  // namespace

std::string authorizationStatusName(AuthorizationStatus status) {
    switch (status) {
        case AuthorizationStatus::notDetermined: return "notDetermined";
        case AuthorizationStatus::restricted: return "restricted";
        case AuthorizationStatus::denied: return "denied";
        case AuthorizationStatus::authorized: return "authorized";
    }
    return "unknown(" + std::to_string(static_cast<int>(status)) + ")";
}

std::shared_ptr<AudioSystem> audioSystem() {
    std::lock_guard lock(audioSystemMutex());
    auto& installed = installedAudioSystem();
    if (!installed) installed = std::make_shared<SessionAudioSystem>();
    return installed;
}

std::shared_ptr<AudioSystem> setAudioSystem(std::shared_ptr<AudioSystem> replacement) {
    std::lock_guard lock(audioSystemMutex());
    return std::exchange(installedAudioSystem(), std::move(replacement));
}

}  // namespace platform::audio
