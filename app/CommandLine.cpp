/*
 * Maps the first command word to a command and returns an exit code. usageAndExit and fail log a
 * line and throw CommandExit with code 2 or 1; runCommandLine catches it and returns the code, so
 * any helper can end the command from any depth. transcribe reads a file, transcribes it with
 * standard output silenced and hands the text to StdoutSuppressor. record makes sure of microphone
 * access and may switch the default input to the built-in microphone. It then waits for Return
 * before and after capturing and writes the samples as a 16 kHz WAV.
 */
#include "app/CommandLine.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "app/ASR/AsrTokensJson.h"
#include "app/ASR/StdoutSuppressor.h"
#include "app/ASR/Transcriber.h"
#include "app/AppLog.h"
#include "app/Audio/AudioCapture.h"
#include "app/Audio/MicInput.h"
#include "app/Audio/WavIO.h"
#include "app/Overlay/SnapshotRenderer.h"
#include "app/RunMode.h"
#include "platform/audio/AudioSystem.h"
#include "platform/foundation/TextFormat.h"
#include "platform/system/UserFolders.h"
#include "platform/text/CaseMapping.h"
#include "speech/Shared/Error.h"

namespace morvane {

namespace {

using platform::audio::AuthorizationStatus;

// Duration at 16 kHz to one decimal: 24000 samples give "1.5".
std::string secondsText(size_t sampleCount) {
    return platform::foundation::formatC("%.1f", static_cast<double>(sampleCount) / 16000.0);
}

// Puts the remembered default input back however the record command ends.
class DefaultInputRestorer {
public:
    // previous is empty outside builtin mode, and then the destructor changes nothing.
    DefaultInputRestorer(platform::audio::InputDevices& devices, std::optional<MicInput::DeviceID> previous)
        : devices_(devices), previous_(std::move(previous)) {}
    ~DefaultInputRestorer() {
        if (previous_) devices_.setDefaultInputDevice(*previous_);
    }
    DefaultInputRestorer(const DefaultInputRestorer&) = delete;
    DefaultInputRestorer& operator=(const DefaultInputRestorer&) = delete;

private:
    platform::audio::InputDevices& devices_;
    std::optional<MicInput::DeviceID> previous_;
};

// Blocks until one line arrives, its content discarded, or until the end of input.
void readAnswerLine(std::istream& input) {
    std::string ignored;
    std::getline(input, ignored);
    input.clear();  // the end of input counts as an answer too
}

}  // namespace

void usageAndExit() {
    logLine(usageLine);
    throw CommandExit{2};
}

void fail(std::string_view message) {
    logLine(message);
    throw CommandExit{1};
}

// rest holds the words after the command name: ["record", "out.wav"] gives ["out.wav"].
int runCommandLine(const std::vector<std::string>& args, std::istream& input) {
    try {
        if (args.empty()) usageAndExit();
        const std::vector<std::string> rest(args.begin() + 1, args.end());
        // Further words after "run" are ignored.
        if (args[0] == "run") runCommand();
        if (args[0] == "transcribe") {
            if (rest.empty()) usageAndExit();
            transcribeCommand(parseTranscribeArgs(rest));
        }
        if (args[0] == "record") {
            if (rest.empty()) usageAndExit();
            recordCommand(parseRecordArgs(rest), input);
            return 0;
        }
        // snapshot renders into its first extra word, or into the temporary directory when none is
        // given.
        if (args[0] == "snapshot") {
            SnapshotRenderer::renderAll(rest.empty() ? platform::system::temporaryDirectory().string() : rest[0]);
            return 0;
        }
        // Any unrecognized command word ends in the usage line and code 2.
        usageAndExit();
    } catch (const CommandExit& exit) {
        return exit.code;
    }
}

// Options and the one path may come in any order, and the model name ignores case: ["--model",
// "V3", "a.wav"] gives v3 and a.wav. A missing or unknown model value, or a second path, fails
// with code 1; no path at all prints usage with code 2.
TranscribeArgs parseTranscribeArgs(const std::vector<std::string>& args) {
    TranscribeArgs parsed;
    std::optional<std::string> path;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& argument = args[i];
        if (argument == "--model") {
            if (i + 1 >= args.size()) fail("--model requires v2 or v3");
            const std::string& value = args[++i];
            const std::string lowered = platform::text::lowercased(value);
            if (lowered == "v2") {
                parsed.model = tessaro::AsrModelVersion::v2;
            } else if (lowered == "v3") {
                parsed.model = tessaro::AsrModelVersion::v3;
            } else {
                fail("unknown --model " + value + "; expected v2 or v3");
            }
        } else if (argument == "--tokens-json") {
            parsed.tokensJson = true;
        } else {
            if (path) fail("transcribe accepts one wav path plus optional --model");
            path = argument;
        }
    }
    if (!path) usageAndExit();
    parsed.path = *path;
    return parsed;
}

// When encoding yields nothing, no ASR_META line is written.
void emitAsrTokensJson(const tessaro::ASRResult& result) {
    const auto json = AsrTokensJson::tokensJsonPayload(result).encoded();
    if (json) logLine("ASR_META:" + *json);
}

void transcribeCommand(const TranscribeArgs& args) {
    std::vector<float> samples;
    try {
        // A file that cannot be read fails with code 1 before any transcriber is made.
        samples = WavIO::read(args.path).samples;
    } catch (const std::exception& error) {
        fail("transcribe error: " + tessaro::describeError(error));
    }
    std::optional<Transcriber::Transcription> transcription;
    std::string failure;
    // Transcription errors are kept as text, so fail runs after this block, once the silence and
    // the transcriber have been destroyed.
    try {
        StandardOutputSilence silence;
        Transcriber transcriber(args.model);
        transcription = transcriber.transcribe(samples);
    } catch (const std::exception& error) {
        failure = tessaro::describeError(error);
    }
    if (!transcription) fail("transcribe error: " + failure);
    if (args.tokensJson) emitAsrTokensJson(transcription->result);
    StdoutSuppressor::writeTranscriptAndExit(transcription->text);
}

// --mic takes builtin, or headset with noisy as its synonym. A missing value, a second path or no
// path fails with code 1.
RecordArgs parseRecordArgs(const std::vector<std::string>& args) {
    RecordArgs parsed;
    std::optional<std::string> path;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& argument = args[i];
        if (argument == "--mic") {
            const std::string* value = i + 1 < args.size() ? &args[++i] : nullptr;
            if (value && *value == "builtin") {
                parsed.micMode = RecordMicMode::builtin;
            } else if (value && (*value == "headset" || *value == "noisy")) {
                parsed.micMode = RecordMicMode::headset;
            } else {
                fail("record error: --mic requires builtin, headset, or noisy");
            }
        } else {
            if (path) fail("record error: unexpected argument " + argument);
            path = argument;
        }
    }
    if (!path) fail("record error: missing output wav path");
    parsed.path = *path;
    return parsed;
}

// Returns only when access is already authorized or is granted at the prompt; a refusal and every
// other status end in fail with code 1.
void ensureMicrophoneAccess() {
    auto system = platform::audio::audioSystem();
    switch (system->microphoneAuthorizationStatus()) {
        case AuthorizationStatus::authorized: return;
        case AuthorizationStatus::notDetermined: {
            logLine("requesting microphone access — allow the system prompt, then recording will start");
            std::mutex mutex;
            std::condition_variable answered;
            std::optional<bool> granted;
            // The answer may arrive on another thread. The wait re-checks granted under the mutex,
            // so an answer given before the wait starts is not missed.
            system->requestMicrophoneAccess([&](bool answer) {
                std::lock_guard guard(mutex);
                granted = answer;
                answered.notify_all();
            });
            std::unique_lock lock(mutex);
            answered.wait(lock, [&] { return granted.has_value(); });
            if (!*granted) {
                fail("microphone access denied.\nEnable Microphone for your terminal app in:\n"
                     "System Settings → Privacy & Security → Microphone");
            }
            return;
        }
        case AuthorizationStatus::restricted:
        case AuthorizationStatus::denied:
            // The status is read again only to name it in the message.
            fail("microphone access denied (" +
                 platform::audio::authorizationStatusName(system->microphoneAuthorizationStatus()) +
                 ").\nEnable Microphone for the terminal app running this command in:\n"
                 "System Settings → Privacy & Security → Microphone\nThen re-run the record command.");
    }
    // Reached for any status the switch neither returns on nor fails on.
    fail("microphone access unavailable");
}

// Access is settled first, and the input is chosen and the restorer armed before the first prompt.
// The capture starts only after the user presses Return.
void recordCommand(const RecordArgs& args, std::istream& input) {
    ensureMicrophoneAccess();
    auto system = platform::audio::audioSystem();
    auto& devices = system->inputDevices();
    std::optional<std::string> name;
    std::optional<MicInput::DeviceID> previous;
    // Only builtin mode changes the default input and so has a device to restore; the other modes
    // just read the current name.
    if (args.micMode == RecordMicMode::builtin) {
        auto preference = MicInput::preferBuiltInForBenchmark(devices);
        previous = std::move(preference.previousDefault);
        name = std::move(preference.nameInUse);
    } else {
        name = MicInput::currentDefaultInputDeviceName(devices);
    }
    // In builtin mode the user's own default input comes back on every way out, failures included.
    const DefaultInputRestorer restorer(devices, previous);
    // The warnings only advise; recording goes ahead whatever the device name.
    if (name) {
        logLine("input device: " + *name);
        if (args.micMode == RecordMicMode::headset &&
            (MicInput::nameContains(*name, "macbook") || MicInput::nameContains(*name, "built-in"))) {
            logLine("warning: --mic headset but input looks built-in — select AirPods Max in System Settings → "
                    "Sound → Input, then re-run");
        }
        if (args.micMode == RecordMicMode::builtin && MicInput::nameContains(*name, "airpod")) {
            logLine("warning: Bluetooth headset mics are unreliable for benchmark capture — switch to MacBook Pro "
                    "Microphone in System Settings → Sound → Input");
        }
    } else {
        logLine("warning: could not determine input device name");
    }
    logLine("Press Return when you're ready to start recording (don't speak yet)…");
    readAnswerLine(input);

    // No level handler is passed, so the record command shows no meter.
    AudioCapture capture({}, system);
    try {
        capture.start();
    } catch (const std::exception& error) {
        fail("record error: could not start capture: " + tessaro::describeError(error));
    }
    // The prompt to speak appears only once the capture has run for 200 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    logLine("Recording — speak now, then press Return when finished…");
    readAnswerLine(input);
    // Stopping returns the samples. The default input is put back only when restorer leaves scope
    // at the end of the function, after the file is written or a failure throws.
    const std::vector<float> samples = capture.stop();
    const size_t n = samples.size();
    // A capture that is too short fails before WavIO::write is called.
    if (n < minimumTranscribableSamples) {
        fail("record error: captured only " + std::to_string(n) + " samples (~" + secondsText(n) +
             " s).\nWait for \"Recording — speak now\", say the full sentence, pause briefly, then press Return.\n"
             "Nothing was written — run the command again.");
    }
    try {
        WavIO::write(samples, 16000, args.path);
    } catch (const std::exception& error) {
        fail("record error: could not write WAV: " + tessaro::describeError(error));
    }
    // The reported size and duration are those of the samples written, for example 32000 samples
    // as ~2.0 s.
    logLine("wrote " + std::to_string(n) + " samples (~" + secondsText(n) + " s) to " + args.path.string());
}

}  // namespace morvane
