/*
 * Implements the fake audio platform for tests. Every capture engine made by FakeAudioSystem
 * shares one FakeCaptureState, so the test reads counters and running state there and pushes
 * buffers through deliver into whichever tap the code under test installed. FakeInputDevices
 * answers device queries from its plain device list. ScopedAudioSystem swaps the fake in as the
 * process-wide audio system for its lifetime.
 */
#include "tests/support/audio/FakeAudioSystem.h"

#include <algorithm>
#include <thread>

#include "platform/foundation/PlatformError.h"

namespace tessaro::testing {

namespace {

using platform::foundation::PlatformError;
using platform::foundation::PlatformException;

PlatformException fakeEngineError(const std::string& what) {
    return PlatformException(PlatformError::make("FakeCaptureEngine", -10868, what));
}

}  // namespace

// The tap is copied under the lock and called after the lock is released. A tap block that calls
// removeTap or installTap on the same state therefore does not wait on the mutex this call would
// still hold.
bool FakeCaptureState::deliver(const platform::audio::PCMBuffer& buffer) {
    platform::audio::CaptureEngine::TapBlock block;
    {
        std::lock_guard guard(mutex);
        block = tap;
    }
    if (!block) return false;
    block(buffer);
    return true;
}

platform::audio::AudioFormat FakeCaptureEngine::inputFormat() {
    std::lock_guard guard(state_->mutex);
    return state_->inputFormat;
}

// The format argument is ignored and only the frame count is kept. The throw comes first, so
// tapsInstalled counts successful installs only.
void FakeCaptureEngine::installTap(uint32_t bufferSizeFrames, const platform::audio::AudioFormat&, TapBlock block) {
    std::lock_guard guard(state_->mutex);
    if (state_->tap) throw fakeEngineError("a tap is already installed on bus 0");
    state_->tap = std::move(block);
    state_->tapBufferFrames = bufferSizeFrames;
    ++state_->tapsInstalled;
}

void FakeCaptureEngine::removeTap() {
    std::lock_guard guard(state_->mutex);
    state_->tap = nullptr;
}

// startCalls counts failed starts too. With failStartsLeft 2, the first two calls throw and leave
// isRunning false, and the third sets it, leaving startCalls at 3.
void FakeCaptureEngine::start() {
    std::lock_guard guard(state_->mutex);
    ++state_->startCalls;
    if (state_->failStartsLeft > 0) {
        --state_->failStartsLeft;
        throw fakeEngineError("the input device could not start");
    }
    state_->isRunning = true;
}

void FakeCaptureEngine::stop() {
    std::lock_guard guard(state_->mutex);
    state_->isRunning = false;
}

// The returned pointer points into devices and stays good only until that vector changes.
const FakeInputDevices::Device* FakeInputDevices::find(const std::string& deviceID) const {
    const auto found = std::find_if(devices.begin(), devices.end(), [&](const Device& d) { return d.id == deviceID; });
    return found == devices.end() ? nullptr : &*found;
}

std::optional<std::vector<std::string>> FakeInputDevices::deviceIDs() {
    if (!isListable) return std::nullopt;
    std::vector<std::string> ids;
    for (const auto& device : devices) ids.push_back(device.id);
    return ids;
}

// Answers nullopt both for an unknown id and for a known device whose property is unset.
std::optional<uint32_t> FakeInputDevices::inputChannelCount(const std::string& deviceID) {
    const auto* device = find(deviceID);
    return device ? device->inputChannels : std::nullopt;
}

std::optional<bool> FakeInputDevices::isBuiltInTransport(const std::string& deviceID) {
    const auto* device = find(deviceID);
    return device ? device->builtInTransport : std::nullopt;
}

std::optional<std::string> FakeInputDevices::deviceName(const std::string& deviceID) {
    const auto* device = find(deviceID);
    return device ? device->name : std::nullopt;
}

std::optional<std::string> FakeInputDevices::defaultInputDevice() { return defaultDevice; }

// Only accepted changes reach defaultsSet.
bool FakeInputDevices::setDefaultInputDevice(const std::string& deviceID) {
    if (!allowsSettingDefault || !find(deviceID)) return false;
    defaultDevice = deviceID;
    defaultsSet.push_back(deviceID);
    return true;
}

std::unique_ptr<platform::audio::CaptureEngine> FakeAudioSystem::makeCaptureEngine() {
    return std::make_unique<FakeCaptureEngine>(capture);
}

// status is set before the completion runs, and join means the completion has finished before this
// returns.
void FakeAudioSystem::requestMicrophoneAccess(std::function<void(bool)> completion) {
    const bool granted = grantsAccess;
    status = granted ? platform::audio::AuthorizationStatus::authorized : platform::audio::AuthorizationStatus::denied;
    // The answer comes from another thread, as a permission prompt's does.
    std::thread([completion = std::move(completion), granted] { completion(granted); }).join();
}

// fake_ is declared before previous_, so it already exists when previous_'s initializer installs
// it; previous_ keeps the system that setAudioSystem replaced.
ScopedAudioSystem::ScopedAudioSystem()
    : fake_(std::make_shared<FakeAudioSystem>()), previous_(platform::audio::setAudioSystem(fake_)) {}

ScopedAudioSystem::~ScopedAudioSystem() { platform::audio::setAudioSystem(previous_); }

}  // namespace tessaro::testing
