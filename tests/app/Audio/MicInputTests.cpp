/*
 * Checks how MicInput finds a built-in input device in a fake device list and makes it the
 * default. A device qualifies through its built-in flag or through a marker in its name in any
 * letter case, and it must report at least one input channel; the first qualifying device in list
 * order wins. preferBuiltInForBenchmark sets the built-in device as the default only when it is
 * not already the default and setting is allowed. It reports the earlier default and the name of
 * the device left in use.
 */
#include "app/Audio/MicInput.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/audio/FakeAudioSystem.h"

namespace morvane {
namespace {

using Device = tessaro::testing::FakeInputDevices::Device;
using tessaro::testing::FakeInputDevices;

TEST(MicInput, FindsTheFirstBuiltInDeviceWithInput) {
    // As the cases use them, a device's fields are its ID, its input channel count (nullopt when
    // unreadable), its built-in flag and its optional name.
    const Device usb{"usb", 2, false, "USB Audio Interface"};
    const Device builtIn{"pci", 2, true, "Built-in Audio Analog Stereo"};
    const Device namedBuiltIn{"named", 1, false, "MacBook Pro Microphone"};
    const Device shouted{"shouted", 1, false, "studio MACBOOK mic"};
    const Device outputOnly{"hdmi", 0, true, "HDMI Output"};
    const Device unreadable{"ghost", std::nullopt, true, "Ghost"};
    const Device nameless{"nameless", 1, false, std::nullopt};
    const struct {
        const char* name;
        std::vector<Device> devices;
        std::optional<std::string> expected;
    } cases[] = {
        {"external first, built-in second", {usb, builtIn}, "pci"},
        {"built-in by its name", {usb, namedBuiltIn}, "named"},
        {"the name in any letter case", {nameless, shouted}, "shouted"},
        {"devices without input are skipped", {outputOnly, unreadable, namedBuiltIn}, "named"},
        {"no built-in device", {usb, nameless}, std::nullopt},
        {"no devices", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        FakeInputDevices devices;
        devices.devices = c.devices;
        // The case name is streamed into the failure message so a failing case can be told apart.
        EXPECT_EQ(MicInput::builtInInputDeviceID(devices), c.expected) << c.name;
    }
    // An unlistable set yields nullopt from both lookups, even though a built-in device is
    // present.
    FakeInputDevices unlisted;
    unlisted.devices = {builtIn};
    unlisted.isListable = false;
    EXPECT_EQ(MicInput::allAudioDeviceIDs(unlisted), std::nullopt);
    EXPECT_EQ(MicInput::builtInInputDeviceID(unlisted), std::nullopt);
}

TEST(MicInput, PrefersTheBuiltInMicrophoneAndReportsThePreviousDefault) {
    const Device headset{"bt", 1, false, "AirPods Max"};
    const Device builtIn{"pci", 2, true, "Built-in Audio Analog Stereo"};
    const struct {
        const char* name;
        std::optional<std::string> defaultDevice;
        bool allowsSetting;
        std::optional<std::string> previous;
        std::optional<std::string> nameInUse;
        std::vector<std::string> defaultsSet;
    } cases[] = {
        {"switches to built-in", "bt", true, "bt", "Built-in Audio Analog Stereo", {"pci"}},
        {"already the default", "pci", true, "pci", "Built-in Audio Analog Stereo", {}},
        {"the change is refused", "bt", false, "bt", "AirPods Max", {}},
        {"the default cannot be read", std::nullopt, true, std::nullopt, "Built-in Audio Analog Stereo", {"pci"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeInputDevices devices;
        devices.devices = {headset, builtIn};
        devices.defaultDevice = c.defaultDevice;
        devices.allowsSettingDefault = c.allowsSetting;
        // When setting is refused, the name in use stays the headset's. When the default cannot be
        // read, the built-in device is still set, and previous is nullopt.
        const auto preference = MicInput::preferBuiltInForBenchmark(devices);
        EXPECT_EQ(preference.previousDefault, c.previous);
        EXPECT_EQ(preference.nameInUse, c.nameInUse);
        EXPECT_EQ(devices.defaultsSet, c.defaultsSet);
    }
    // Without a built-in device nothing is set, and the current default is reported both as the
    // previous default and as the device in use.
    FakeInputDevices noBuiltIn;
    noBuiltIn.devices = {headset};
    noBuiltIn.defaultDevice = "bt";
    const auto preference = MicInput::preferBuiltInForBenchmark(noBuiltIn);
    EXPECT_EQ(preference.previousDefault, "bt");
    EXPECT_EQ(preference.nameInUse, "AirPods Max");
    EXPECT_TRUE(noBuiltIn.defaultsSet.empty());
}

}  // namespace
}  // namespace morvane
