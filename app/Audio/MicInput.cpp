/*
 * Queries and changes the default input through the InputDevices passed in, turning empty lists
 * and failed reads into nullopt.
 */
#include "app/Audio/MicInput.h"

#include "platform/text/CaseMapping.h"

namespace morvane::MicInput {

std::optional<std::vector<DeviceID>> allAudioDeviceIDs(platform::audio::InputDevices& devices) {
    auto ids = devices.deviceIDs();
    // An empty device list counts as no answer, the same as a failed read.
    if (!ids || ids->empty()) return std::nullopt;
    return ids;
}

bool nameContains(const std::string& name, const std::string& word) {
    return platform::text::lowercased(name).find(word) != std::string::npos;
}

std::optional<DeviceID> builtInInputDeviceID(platform::audio::InputDevices& devices) {
    const auto ids = allAudioDeviceIDs(devices);
    if (!ids) return std::nullopt;
    for (const auto& id : *ids) {
        const auto channels = devices.inputChannelCount(id);
        // Devices whose input channel count is unknown or zero are skipped; an unknown transport
        // falls through to the name test.
        if (!channels || *channels == 0) continue;
        if (devices.isBuiltInTransport(id).value_or(false)) return id;
        const auto name = devices.deviceName(id);
        if (name && (nameContains(*name, "macbook") || nameContains(*name, "built-in"))) return id;
    }
    return std::nullopt;
}

std::optional<std::string> deviceName(platform::audio::InputDevices& devices, const DeviceID& device) {
    return devices.deviceName(device);
}

std::optional<std::string> currentDefaultInputDeviceName(platform::audio::InputDevices& devices) {
    const auto current = devices.defaultInputDevice();
    if (!current) return std::nullopt;
    return devices.deviceName(*current);
}

// previous is read before any change and returned on every path. With no built-in device, or when
// setting it fails, the reported name is that of whatever is default now. When the built-in device
// is already default, nothing is set.
Preference preferBuiltInForBenchmark(platform::audio::InputDevices& devices) {
    const auto previous = devices.defaultInputDevice();
    const auto builtIn = builtInInputDeviceID(devices);
    if (!builtIn) return {previous, currentDefaultInputDeviceName(devices)};
    if (previous != builtIn && !devices.setDefaultInputDevice(*builtIn)) {
        return {previous, currentDefaultInputDeviceName(devices)};
    }
    return {previous, devices.deviceName(*builtIn)};
}

}  // namespace morvane::MicInput
