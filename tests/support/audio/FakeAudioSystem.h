#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/AudioSystem.h"

// An audio system without a sound server: the test plays the capture thread and lists devices.
namespace tessaro::testing {

// What every capture engine of a FakeAudioSystem shares with the test.
struct FakeCaptureState {
    std::mutex mutex;
    platform::audio::AudioFormat inputFormat = *platform::audio::AudioFormat::standard(48000, 2);
    platform::audio::CaptureEngine::TapBlock tap;  // present while a tap is installed
    uint32_t tapBufferFrames = 0;
    bool isRunning = false;
    int failStartsLeft = 0;  // starts that fail before one succeeds
    int startCalls = 0;
    int tapsInstalled = 0;

    // Hands the buffer to the installed tap on the calling thread; false without a tap.
    bool deliver(const platform::audio::PCMBuffer& buffer);
};

class FakeCaptureEngine final : public platform::audio::CaptureEngine {
public:
    explicit FakeCaptureEngine(std::shared_ptr<FakeCaptureState> state) : state_(std::move(state)) {}
    platform::audio::AudioFormat inputFormat() override;
    // A second tap fails, as the platform allows one per bus.
    void installTap(uint32_t bufferSizeFrames, const platform::audio::AudioFormat& format, TapBlock block) override;
    void removeTap() override;
    void start() override;
    void stop() override;

private:
    std::shared_ptr<FakeCaptureState> state_;
};

// Input devices the test lists; every query of an unknown or unreadable property answers nothing.
class FakeInputDevices final : public platform::audio::InputDevices {
public:
    struct Device {
        std::string id;
        std::optional<uint32_t> inputChannels = 1;
        std::optional<bool> builtInTransport = false;
        std::optional<std::string> name;
    };

    std::vector<Device> devices;          // in listed order
    bool isListable = true;               // deviceIDs() answers nothing while false
    std::optional<std::string> defaultDevice;
    bool allowsSettingDefault = true;
    std::vector<std::string> defaultsSet;  // every accepted change, in order

    std::optional<std::vector<std::string>> deviceIDs() override;
    std::optional<uint32_t> inputChannelCount(const std::string& deviceID) override;
    std::optional<bool> isBuiltInTransport(const std::string& deviceID) override;
    std::optional<std::string> deviceName(const std::string& deviceID) override;
    std::optional<std::string> defaultInputDevice() override;
    bool setDefaultInputDevice(const std::string& deviceID) override;

private:
    const Device* find(const std::string& deviceID) const;
};

class FakeAudioSystem final : public platform::audio::AudioSystem {
public:
    std::shared_ptr<FakeCaptureState> capture = std::make_shared<FakeCaptureState>();
    FakeInputDevices devices;
    platform::audio::AuthorizationStatus status = platform::audio::AuthorizationStatus::authorized;
    bool grantsAccess = true;  // the answer to a request, which also becomes the status

    std::unique_ptr<platform::audio::CaptureEngine> makeCaptureEngine() override;
    platform::audio::AuthorizationStatus microphoneAuthorizationStatus() override { return status; }
    void requestMicrophoneAccess(std::function<void(bool)> completion) override;
    platform::audio::InputDevices& inputDevices() override { return devices; }
};

// Installs a fake audio system for a scope; the previous one comes back at destruction.
class ScopedAudioSystem {
public:
    ScopedAudioSystem();
    ~ScopedAudioSystem();
    ScopedAudioSystem(const ScopedAudioSystem&) = delete;
    ScopedAudioSystem& operator=(const ScopedAudioSystem&) = delete;

    FakeAudioSystem& operator*() const { return *fake_; }
    FakeAudioSystem* operator->() const { return fake_.get(); }
    std::shared_ptr<FakeAudioSystem> shared() const { return fake_; }

private:
    std::shared_ptr<FakeAudioSystem> fake_;
    std::shared_ptr<platform::audio::AudioSystem> previous_;
};

}  // namespace tessaro::testing
