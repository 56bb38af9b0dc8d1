/*
 * Tests the command-line entry point both in process and through the built executable.
 * runInProcess calls runCommandLine with standard output and error captured and a given input
 * stream. runMorvaneBinary forks, points the child's streams at files in a folder, runs the
 * executable and reads the files back. Before each test, the transcribe tests publish a v2 model
 * repository through a fake service. The record tests drive a fake audio system, and they answer
 * the command's Return prompts with a stream buffer that delivers sound between the answers. The
 * snapshot tests check the three PNG files for size and sample pixels.
 */
#include "app/CommandLine.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/Audio/WavIO.h"
#include "platform/desktop/Drawing/ImageSurface.h"
#include "platform/foundation/Json.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/audio/AudioFixtures.h"
#include "tests/support/audio/FakeAudioSystem.h"
#include "tests/support/parakeet/ParakeetBundles.h"
#include "tests/support/parakeet/ParakeetRepository.h"
#include "tests/support/repo/FakeRepositoryService.h"

namespace morvane {
namespace {

using tessaro::testing::LogCapture;
namespace fixtures = tessaro::testing;
namespace parakeet = tessaro::testing::parakeet;

// code stays −1 when the executable did not exit normally or could not be waited for.
struct CommandOutcome {
    int code = -1;
    std::string standardOutput;
    std::string standardError;
};

CommandOutcome runInProcess(const std::vector<std::string>& args, std::istream& input) {
    CommandOutcome outcome;
    LogCapture capture(LogCapture::Streams::standardErrorAndOutput);
    // Both texts are read after the command returns, while the capture is still in place.
    outcome.code = runCommandLine(args, input);
    outcome.standardOutput = capture.standardOutputText();
    outcome.standardError = capture.standardErrorText();
    return outcome;
}

CommandOutcome runInProcess(const std::vector<std::string>& args) {
    // An empty stream, so any wait for Return meets end of input at once.
    std::istringstream noInput;
    return runInProcess(args, noInput);
}

const std::string usage = std::string(usageLine) + "\n";

struct CommandCase {
    std::vector<std::string> args;
    int code;
    std::string message;
};

// Each case's exit code and standard error, with nothing on standard output.
void expectCommandOutcomes(const std::vector<CommandCase>& cases,
                           const std::function<CommandOutcome(const std::vector<std::string>&)>& run) {
    // The arguments are joined into each failure message to tell the cases apart.
    for (const auto& c : cases) {
        const auto outcome = run(c.args);
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(outcome.code, c.code) << joined;
        EXPECT_EQ(outcome.standardError, c.message) << joined;
        EXPECT_EQ(outcome.standardOutput, "") << joined;
    }
}

TEST(CommandLine, WrongUsageAndBadOptionsEndWithTheirCodes) {
    // Exit code 2 with the usage line covers a missing, unknown or miscapitalized command and a
    // command with no path. Code 1 covers options and arguments the named command rejects.
    expectCommandOutcomes(
        {
            {{}, 2, usage},
            {{"bogus"}, 2, usage},
            {{"Transcribe", "a.wav"}, 2, usage},
            {{"transcribe"}, 2, usage},
            {{"record"}, 2, usage},
            {{"transcribe", "--tokens-json"}, 2, usage},
            {{"transcribe", "--model", "v4", "a.wav"}, 1, "unknown --model v4; expected v2 or v3\n"},
            {{"transcribe", "a.wav", "--model"}, 1, "--model requires v2 or v3\n"},
            {{"transcribe", "a.wav", "b.wav"}, 1, "transcribe accepts one wav path plus optional --model\n"},
            {{"transcribe", "--foo", "a.wav"}, 1, "transcribe accepts one wav path plus optional --model\n"},
            {{"record", "--mic", "Builtin", "x.wav"}, 1, "record error: --mic requires builtin, headset, or noisy\n"},
            {{"record", "x.wav", "--mic"}, 1, "record error: --mic requires builtin, headset, or noisy\n"},
            {{"record", "--mic", "noisy"}, 1, "record error: missing output wav path\n"},
            {{"record", "x.wav", "y.wav"}, 1, "record error: unexpected argument y.wav\n"},
        },
        [](const std::vector<std::string>& args) { return runInProcess(args); });
}

TEST(CommandLine, TranscribeArgumentsChooseTheModelAndTheTokenLine) {
    // The --model value matches in any letter case, and the flag may stand before or after the
    // path.
    const auto parsed = parseTranscribeArgs({"--model", "V3", "--tokens-json", "a.wav", "--model", "v2"});
    EXPECT_EQ(parsed.path, "a.wav");
    EXPECT_EQ(parsed.model.kind(), tessaro::AsrModelVersion::v2);  // the last one wins
    EXPECT_TRUE(parsed.tokensJson);
    EXPECT_EQ(parseTranscribeArgs({"--model", "V3", "a.wav"}).model.kind(), tessaro::AsrModelVersion::v3);
    const auto record = parseRecordArgs({"--mic", "noisy", "out.wav"});
    // noisy selects headset mode; without --mic the mode is builtin.
    EXPECT_EQ(record.micMode, RecordMicMode::headset);
    EXPECT_EQ(parseRecordArgs({"out.wav"}).micMode, RecordMicMode::builtin);
}

class TranscribeCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test starts with a v2 model staged under the home root and published through the
        // fake service.
        parakeet::publishParakeetRepository(service, service.home().root() / "staging",
                                            tessaro::AsrModelVersion::v2);
    }
    std::filesystem::path wav(const std::string& name, const std::vector<float>& samples) const {
        const auto path = service.home().root() / name;
        // The file is written at 16 kHz mono float, so reading it needs no conversion.
        fixtures::writeWavFile(path, samples, 16000, 1, fixtures::WavEncoding::float32);
        return path;
    }

    fixtures::FakeRepositoryService service;
};

TEST_F(TranscribeCommandTest, WritesOnlyTheTranscriptAndTheTokenLine) {
    // 24000 samples at 16 kHz is 1.5 s of audio.
    const auto path = wav("hello.wav", parakeet::scriptedAudio(24000, {{3, 10, 1}, {6, 11, 1}}));
    const auto outcome = runInProcess({"transcribe", "--tokens-json", path.string()});
    EXPECT_EQ(outcome.code, 0) << outcome.standardError;
    EXPECT_EQ(outcome.standardOutput, "hello world\n");

    const std::string prefix = "ASR_META:";
    const auto start = outcome.standardError.find("\n" + prefix);
    // The ASR_META line may open standard error or follow a newline; either way, at ends up at the
    // prefix, and the JSON runs to the next newline.
    const auto at = outcome.standardError.rfind(prefix, 0) == 0 ? 0 : start + 1;
    ASSERT_TRUE(at == 0 || start != std::string::npos) << outcome.standardError;
    const auto end = outcome.standardError.find('\n', at);
    const auto meta = platform::foundation::readJson(outcome.standardError.substr(at + prefix.size(), end - at - prefix.size()));
    ASSERT_EQ(meta["tokens"].size(), 2u);
    EXPECT_EQ(meta["tokens"][0]["token"], " hello");
    EXPECT_EQ(meta["tokens"][1]["token"], " world");
    // Each token's confidence is expected to equal the fixture's joint probability for its
    // scripted entry.
    EXPECT_NEAR(meta["tokens"][0]["confidence"].get<double>(), parakeet::jointProbability(1), 1e-6);
    EXPECT_TRUE(meta["confidence"].is_number());
}

TEST_F(TranscribeCommandTest, SilenceGivesAnEmptyLineAndNoTokens) {
    const auto path = wav("silence.wav", std::vector<float>(24000, 0.0f));
    const auto outcome = runInProcess({"transcribe", path.string(), "--tokens-json"});
    EXPECT_EQ(outcome.code, 0) << outcome.standardError;
    EXPECT_EQ(outcome.standardOutput, "\n");
    EXPECT_NE(outcome.standardError.find("ASR_META:{\"confidence\":"), std::string::npos);
    EXPECT_NE(outcome.standardError.find("\"tokens\":[]}\n"), std::string::npos);
}

TEST_F(TranscribeCommandTest, UnreadableFilesAndRecognizerErrorsFail) {
    // 1000 samples is 62.5 ms, below the 300 ms (4800 samples) that the recognizer requires.
    const auto shortAudio = wav("short.wav", std::vector<float>(1000, 0.0f));
    fixtures::writeFileContents(service.home().root() / "text.wav", "not audio");
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {(service.home().root() / "absent.wav").string(), "transcribe error: "},
        {(service.home().root() / "text.wav").string(), "transcribe error: "},
        {shortAudio.string(),
         "transcribe error: Invalid audio data provided. Must be at least 300ms of 16kHz audio.\n"},
    };
    for (const auto& c : cases) {
        const auto outcome = runInProcess({"transcribe", c.path});
        EXPECT_EQ(outcome.code, 1) << c.path;
        EXPECT_EQ(outcome.standardOutput, "") << c.path;
        // The test uses find rather than equality, because for missing and non-audio files the
        // reader's message follows the prefix.
        EXPECT_NE(outcome.standardError.find(c.message), std::string::npos) << outcome.standardError;
    }
}

// Answers each line the command reads with "\n", running the line's action first: the test plays
// the user pressing Return, and the sound arriving while the command waits.
class ScriptedAnswers : public std::streambuf {
public:
    explicit ScriptedAnswers(std::vector<std::function<void()>> actions) : actions_(std::move(actions)) {}

protected:
    int_type underflow() override {
        // Once every action has run, the stream reports end of input.
        if (next_ >= actions_.size()) return traits_type::eof();
        // An empty action just answers Return.
        if (actions_[next_]) actions_[next_]();
        ++next_;
        newline_ = '\n';
        // The get area holds only newline_, a member, so it stays valid after underflow returns;
        // each getline takes exactly one underflow.
        setg(&newline_, &newline_, &newline_ + 1);
        return traits_type::to_int_type(newline_);
    }

private:
    std::vector<std::function<void()>> actions_;
    size_t next_ = 0;
    char newline_ = '\n';
};

class RecordCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The headset is listed first and is the default, so choosing the built-in device means
        // changing the default.
        audio->devices.devices = {{"bt", 1, false, "AirPods Max"}, {"pci", 2, true, "Built-in Audio Analog Stereo"}};
        audio->devices.defaultDevice = "bt";
    }

    // Presses Return twice, delivering `frames` frames of 48 kHz stereo sound before the second.
    CommandOutcome record(std::vector<std::string> args, size_t frames) {
        // The first Return starts recording with no sound. The second delivers the frames first,
        // so the samples are present when the command stops capture.
        ScriptedAnswers answers({{}, [&] {
                                     const auto format = *platform::audio::AudioFormat::standard(48000, 2);
                                     const auto sine = fixtures::sineWave(440, 48000, 1024, 0.5f);
                                     // Whole 1024-frame buffers are sent, so frames round up to a
                                     // multiple of 1024; the result of deliver is not checked
                                     // here.
                                     for (size_t sent = 0; sent < frames; sent += 1024) {
                                         audio->capture->deliver(fixtures::makePCMBuffer(format, {sine, sine}));
                                     }
                                 }});
        std::istream input(&answers);
        args.insert(args.begin(), "record");
        return runInProcess(args, input);
    }
    std::filesystem::path output() const { return home.root() / "take.wav"; }

    fixtures::TemporaryHome home;
    fixtures::ScopedAudioSystem audio;
};

TEST_F(RecordCommandTest, RecordsTheBuiltInMicrophoneAndPutsTheDefaultBack) {
    // 48128 frames is 47 buffers, about 1.003 s, or roughly 16040 samples at 16 kHz.
    const auto outcome = record({output().string()}, 48128);
    ASSERT_EQ(outcome.code, 0) << outcome.standardError;
    EXPECT_EQ(outcome.standardOutput, "");
    const auto samples = WavIO::read(output()).samples;
    ASSERT_GE(samples.size(), minimumTranscribableSamples);
    const std::string expected = "input device: Built-in Audio Analog Stereo\n"
                                 "Press Return when you're ready to start recording (don't speak yet)…\n"
                                 "audio auth=authorized input=48000.0Hz/2ch\n"
                                 "Recording — speak now, then press Return when finished…\n"
                                 "wrote " + std::to_string(samples.size()) + " samples (~1.0 s) to " +
                                 output().string() + "\n";
    EXPECT_EQ(outcome.standardError, expected);
    // The built-in device is set before recording, and the earlier default is set back afterwards.
    EXPECT_EQ(audio->devices.defaultsSet, (std::vector<std::string>{"pci", "bt"}));
}

TEST_F(RecordCommandTest, FailuresAfterChoosingTheDeviceStillPutTheDefaultBack) {
    const struct {
        const char* name;
        int failStarts;
        size_t frames;
        std::string message;
    } cases[] = {
        {"capture does not start", 1, 0, "record error: could not start capture: the input device could not start\n"},
        {"too short", 0, 3072,
         "\nWait for \"Recording — speak now\", say the full sentence, pause briefly, then press Return.\n"
         "Nothing was written — run the command again.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        audio->devices.defaultDevice = "bt";
        audio->devices.defaultsSet.clear();
        audio->capture->failStartsLeft = c.failStarts;
        // Both failures come after the device is chosen, so the defaults go to pci and then back
        // to bt, and no file is written.
        const auto outcome = record({output().string()}, c.frames);
        EXPECT_EQ(outcome.code, 1);
        EXPECT_NE(outcome.standardError.find(c.message), std::string::npos) << outcome.standardError;
        EXPECT_FALSE(std::filesystem::exists(output()));
        EXPECT_EQ(audio->devices.defaultsSet, (std::vector<std::string>{"pci", "bt"}));
        EXPECT_EQ(audio->devices.defaultDevice, "bt");
    }
}

TEST_F(RecordCommandTest, ShortRecordingSaysHowLittleWasCaptured) {
    const auto outcome = record({output().string()}, 9216);
    EXPECT_EQ(outcome.code, 1);
    const std::string lead = "record error: captured only ";
    const auto at = outcome.standardError.find(lead);
    ASSERT_NE(at, std::string::npos) << outcome.standardError;
    // stoul parses the digits directly after the lead.
    const size_t n = std::stoul(outcome.standardError.substr(at + lead.size()));
    // 9216 frames is 0.192 s, about 3070 samples, which is above 2000 yet short of the minimum.
    EXPECT_GT(n, 2000u);
    EXPECT_LT(n, minimumTranscribableSamples);
    EXPECT_NE(outcome.standardError.find(std::to_string(n) + " samples (~0.2 s).\n"), std::string::npos)
        << outcome.standardError;
}

TEST_F(RecordCommandTest, HeadsetModeWarnsAboutABuiltInInputAndChangesNothing) {
    audio->devices.defaultDevice = "pci";
    // Headset mode only warns when the default looks built-in; it sets no default.
    const auto outcome = record({"--mic", "headset", output().string()}, 48128);
    EXPECT_EQ(outcome.code, 0) << outcome.standardError;
    EXPECT_NE(outcome.standardError.find("input device: Built-in Audio Analog Stereo\nwarning: --mic headset but "
                                         "input looks built-in — select AirPods Max in System Settings → Sound → "
                                         "Input, then re-run\n"),
              std::string::npos);
    EXPECT_TRUE(audio->devices.defaultsSet.empty());
}

TEST_F(RecordCommandTest, UnknownDevicesAndRefusedMicrophoneAccess) {
    // With the list unreadable and no default, the device name cannot be found; the granted case
    // still records, with a warning.
    audio->devices.isListable = false;
    audio->devices.defaultDevice.reset();
    const struct {
        platform::audio::AuthorizationStatus status;
        bool grants;
        int code;
        std::string message;
    } cases[] = {
        {platform::audio::AuthorizationStatus::denied, false, 1,
         "microphone access denied (denied).\nEnable Microphone for the terminal app running this command in:\n"
         "System Settings → Privacy & Security → Microphone\nThen re-run the record command.\n"},
        {platform::audio::AuthorizationStatus::notDetermined, false, 1,
         "requesting microphone access — allow the system prompt, then recording will start\n"
         "microphone access denied.\nEnable Microphone for your terminal app in:\n"
         "System Settings → Privacy & Security → Microphone\n"},
        {platform::audio::AuthorizationStatus::notDetermined, true, 0,
         "requesting microphone access — allow the system prompt, then recording will start\n"
         "warning: could not determine input device name\n"},
    };
    for (const auto& c : cases) {
        audio->status = c.status;
        audio->grantsAccess = c.grants;
        const auto outcome = record({output().string()}, 48128);
        EXPECT_EQ(outcome.code, c.code);
        // rfind at position 0 checks that standard error begins with the message.
        EXPECT_EQ(outcome.standardError.rfind(c.message, 0), 0u) << outcome.standardError;
    }
}

// The shipped executable, run as a user would.
CommandOutcome runMorvaneBinary(const std::vector<std::string>& args, const std::filesystem::path& folder) {
    const auto outPath = folder / "binary.out";
    const auto errPath = folder / "binary.err";
    std::vector<std::string> argv{MORVANE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    // The child sets up its streams and runs the executable; the parent waits and then reads the
    // two files.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Standard input is /dev/null, so any prompt meets end of input.
        const int in = ::open("/dev/null", O_RDONLY);
        // _exit keeps the child from running the test process's exit handlers or flushing its
        // copied buffers.
        if (out < 0 || err < 0 || in < 0) ::_exit(127);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::dup2(in, STDIN_FILENO);
        std::vector<char*> pointers;
        // execv needs a null-terminated array of mutable char pointers; data() on a non-const
        // string supplies them.
        for (auto& a : argv) pointers.push_back(a.data());
        pointers.push_back(nullptr);
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    CommandOutcome outcome;
    int status = 0;
    // Only a normal exit sets the code, taken from WEXITSTATUS.
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) outcome.code = WEXITSTATUS(status);
    outcome.standardOutput = fixtures::readFileContents(outPath);
    outcome.standardError = fixtures::readFileContents(errPath);
    return outcome;
}

std::function<CommandOutcome(const std::vector<std::string>&)> binaryIn(const std::filesystem::path& folder) {
    return [folder](const std::vector<std::string>& args) { return runMorvaneBinary(args, folder); };
}

TEST(MorvaneBinary, WrongUsageGivesTheUsageLine) {
    fixtures::TemporaryHome home;
    // An unknown command such as dictate gives the usage line and code 2 from the executable as
    // well.
    expectCommandOutcomes({{{}, 2, usage}, {{"dictate"}, 2, usage}}, binaryIn(home.root()));
}

TEST(MorvaneBinary, BadOptionsAndMissingFilesFail) {
    fixtures::TemporaryHome home;
    expectCommandOutcomes(
        {
            {{"transcribe", "--model", "v9", "a.wav"}, 1, "unknown --model v9; expected v2 or v3\n"},
            {{"record", "--mic", "loud", "a.wav"}, 1, "record error: --mic requires builtin, headset, or noisy\n"},
            {{"transcribe", (home.root() / "absent.wav").string()}, 1,
             "transcribe error: The file \xE2\x80\x9C" "absent.wav\xE2\x80\x9D couldn\xE2\x80\x99t be opened "
             "because there is no such file.\n"},
        },
        binaryIn(home.root()));
}

// The three snapshot images at their sizes, with the backdrop's corners and the strips' bubbles
// where the layout puts them (family.png: the error bubble 116 to 128 points across and 204 to
// 216 down, the saved one 76 points higher).
void expectSnapshotImages(const std::filesystem::path& folder) {
    struct Expected {
        const char* file;
        int width, height;
    };
    for (const Expected& e : {Expected{"learned-chip.png", 1264, 448}, Expected{"family.png", 1146, 792},
                              Expected{"learned-words.png", 1308, 1224}}) {
        // readPng returns an empty optional when the file cannot be read as a PNG.
        const auto image = platform::drawing::ImageSurface::readPng(folder / e.file);
        ASSERT_TRUE(image.has_value()) << e.file;
        EXPECT_EQ(image->widthPixels(), e.width) << e.file;
        EXPECT_EQ(image->heightPixels(), e.height) << e.file;
        // Top-left: (0.13, 0.15, 0.18) under white at 0.06; bottom-right: (0.05, 0.06, 0.08).
        const auto topLeft = image->pixel(0, 0);
        // The expected values are 0.13·0.94 + 0.06 ≈ 0.182, times 255 ≈ 46; green and blue work
        // out to 51 and 58 the same way. The bottom-right colours, times 255, give 13, 15 and 20.
        EXPECT_NEAR(topLeft.red, 46, 3) << e.file;
        EXPECT_NEAR(topLeft.green, 51, 3) << e.file;
        EXPECT_NEAR(topLeft.blue, 58, 3) << e.file;
        EXPECT_EQ(topLeft.alpha, 255) << e.file;
        const auto bottomRight = image->pixel(e.width - 1, e.height - 1);
        EXPECT_NEAR(bottomRight.red, 13, 3) << e.file;
        EXPECT_NEAR(bottomRight.green, 15, 3) << e.file;
        EXPECT_NEAR(bottomRight.blue, 20, 3) << e.file;
    }
    const auto family = platform::drawing::ImageSurface::readPng(folder / "family.png");
    ASSERT_TRUE(family.has_value());
    // At three pixels per point, (375, 640) is (125, 213.3) points, inside the error bubble, and
    // 412 pixels is 76 points higher, inside the saved one.
    const platform::drawing::Pixel rose = family->pixel(375, 640), amber = family->pixel(375, 412);
    EXPECT_NEAR(rose.red, 176, 3);
    EXPECT_NEAR(rose.green, 82, 3);
    EXPECT_NEAR(rose.blue, 76, 3);
    EXPECT_NEAR(amber.red, 198, 3);
    EXPECT_NEAR(amber.green, 139, 3);
    EXPECT_NEAR(amber.blue, 31, 3);
}

TEST(MorvaneBinary, SnapshotWritesTheThreeImagesIntoTheFolder) {
    fixtures::TemporaryHome home;
    const auto folder = home.root() / "shots" / "new";
    // The stale file must be overwritten, because it is read back as a PNG; the extra argument
    // after the folder is ignored.
    fixtures::writeFileContents(folder / "learned-chip.png", "stale");
    const auto outcome = runMorvaneBinary({"snapshot", folder.string(), "ignored"}, home.root());
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.standardError, "snapshots written to " + folder.string() + "\n");
    EXPECT_EQ(outcome.standardOutput, "");
    expectSnapshotImages(folder);
}

TEST(SnapshotCommand, ExpandsALeadingTildeToTheHomeFolder) {
    fixtures::TemporaryHome home;
    std::filesystem::create_directories(home.home());
    // The home folder is created first, and ~/shots expands under it.
    const auto outcome = runInProcess({"snapshot", "~/shots"});
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.standardError, "snapshots written to " + (home.home() / "shots").string() + "\n");
    EXPECT_TRUE(std::filesystem::is_regular_file(home.home() / "shots" / "family.png"));
}

TEST(SnapshotCommand, WithoutAFolderWritesIntoTheTemporaryFolder) {
    fixtures::TemporaryHome home;
    std::filesystem::create_directories(home.temporary());
    // With no folder argument, the images go to the temporary folder.
    const auto outcome = runInProcess({"snapshot"});
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.standardError, "snapshots written to " + home.temporary().string() + "\n");
    EXPECT_TRUE(std::filesystem::is_regular_file(home.temporary() / "learned-words.png"));
}

TEST(SnapshotCommand, AFolderThatCannotBeMadeStillSucceeds) {
    fixtures::TemporaryHome home;
    fixtures::writeFileContents(home.root() / "file", "x");
    // A regular file stands where a parent folder would be, yet the command still exits with 0 and
    // prints the usual message.
    const auto outcome = runInProcess({"snapshot", (home.root() / "file" / "shots").string()});
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.standardError, "snapshots written to " + (home.root() / "file" / "shots").string() + "\n");
}

}  // namespace
}  // namespace morvane
