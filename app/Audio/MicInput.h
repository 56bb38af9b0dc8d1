#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio/AudioSystem.h"

// The system's default input device, as the record command reads and changes it. Every failure
// of the audio server is "nothing", never an error.
namespace morvane::MicInput {

using DeviceID = std::string;

std::optional<std::vector<DeviceID>> allAudioDeviceIDs(platform::audio::InputDevices& devices);
// The first listed device with input whose transport is built-in, or whose name says it is
// ("macbook" or "built-in", in any letter case).
std::optional<DeviceID> builtInInputDeviceID(platform::audio::InputDevices& devices);
std::optional<std::string> deviceName(platform::audio::InputDevices& devices, const DeviceID& device);
std::optional<std::string> currentDefaultInputDeviceName(platform::audio::InputDevices& devices);

struct Preference {
    std::optional<DeviceID> previousDefault;  // whenever it could be read, changed or not
    std::optional<std::string> nameInUse;
};
// Makes the built-in microphone the default input when there is one.
Preference preferBuiltInForBenchmark(platform::audio::InputDevices& devices);

// Case-insensitive containment as the device tests use it; `word` is lower case.
bool nameContains(const std::string& name, const std::string& word);

}  // namespace morvane::MicInput
