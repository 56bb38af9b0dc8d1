/*
 * Checks that, with PULSE_SERVER pointed at a socket path nothing listens on, the session audio
 * system fails capture quickly with a prefixed message and knows no input device.
 * SessionAudioSystemScope resets the installed audio system for one test and restores the previous
 * one on destruction.
 */
#include "platform/audio/AudioSystem.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/foundation/PlatformError.h"
#include "tests/support/TemporaryHome.h"

namespace {

using platform::audio::AudioFormat;
using tessaro::testing::ScopedEnvironment;
using tessaro::testing::TemporaryHome;

// The session's own audio services for one test, whatever another test installed before.
class SessionAudioSystemScope {
public:
    // setAudioSystem returns the system it replaces; keeping it lets the destructor put that
    // system back.
    SessionAudioSystemScope() : previous_(platform::audio::setAudioSystem(nullptr)) {}
    ~SessionAudioSystemScope() { platform::audio::setAudioSystem(previous_); }
    SessionAudioSystemScope(const SessionAudioSystemScope&) = delete;
    SessionAudioSystemScope& operator=(const SessionAudioSystemScope&) = delete;

private:
    std::shared_ptr<platform::audio::AudioSystem> previous_;
};

TEST(SessionAudioSystem, WithoutAReachableServerCaptureFailsPromptlyAndNoDeviceIsKnown) {
    TemporaryHome home;
    // A path inside the test's own temporary folder where no server listens.
    ScopedEnvironment server("PULSE_SERVER", "unix:" + (home.temporary() / "no-server").string());
    SessionAudioSystemScope scope;
    const auto system = platform::audio::audioSystem();

    // Well past the 2 s a connection may take, well below a hang.
    constexpr auto bound = std::chrono::seconds(4);
    auto engine = system->makeCaptureEngine();
    // Both ways into capture, querying the input format and installing a tap then starting, must
    // throw the same prefixed message within the bound.
    for (const bool viaInputFormat : {true, false}) {
        const auto began = std::chrono::steady_clock::now();
        try {
            if (viaInputFormat) {
                (void)engine->inputFormat();
            } else {
                engine->installTap(1024, *AudioFormat::standard(16000, 1), [](const auto&) {});
                engine->start();
            }
            ADD_FAILURE() << "capture began without a server";
        } catch (const platform::foundation::PlatformException& error) {
            const std::string message = error.what();
            EXPECT_EQ(message.rfind("capture: could not reach the audio server: ", 0), 0u) << message;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - began, bound);
    }
    // Removing the tap and stopping twice after the failed starts must not throw.
    engine->removeTap();
    engine->stop();
    engine->stop();

    // With no server, each device query answers nullopt and setting a default input device fails.
    auto& devices = system->inputDevices();
    EXPECT_EQ(devices.deviceIDs(), std::nullopt);
    EXPECT_EQ(devices.defaultInputDevice(), std::nullopt);
    EXPECT_EQ(devices.deviceName("anything"), std::nullopt);
    EXPECT_EQ(devices.inputChannelCount("anything"), std::nullopt);
    EXPECT_EQ(devices.isBuiltInTransport("anything"), std::nullopt);
    EXPECT_FALSE(devices.setDefaultInputDevice("anything"));
}

}  // namespace
