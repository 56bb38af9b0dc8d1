/*
 * Drives the dictation pipeline end to end in run mode and checks its outward effects. RunHarness
 * starts the pipeline against a fake core server, fake audio capture, fake desktop and a fake main
 * run loop. Each case holds the right-option key, feeds scripted audio and then checks several
 * results: the overlay states the log recorded, the focused field's value, the pasteboard, the
 * pending dictation store, and the messages the core received. Background work is waited on before
 * asserting, using runUntil or advance on the fake loop, waitForMessage, waitUntil or
 * waitForBackgroundTasks. Each case builds its own harness; the harness destructor clears the
 * shared edit observer and the pending store, so cases do not leak into one another.
 */
#include "app/DictationPipeline.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "app/Accessibility/EditObserver.h"
#include "app/AppPaths.h"
#include "app/Insertion/PendingDictationStore.h"
#include "app/Overlay/OverlayModel.h"
#include "app/Overlay/OverlayState.h"
#include "app/Overlay/OverlayWindow.h"
#include "app/RunMode.h"
#include "platform/audio/AudioFormat.h"
#include "platform/desktop/KeyEvent.h"
#include "platform/system/ProcessName.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrModels.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/Waiting.h"
#include "tests/support/app/FakeCoreServer.h"
#include "tests/support/audio/AudioFixtures.h"
#include "tests/support/audio/FakeAudioSystem.h"
#include "tests/support/desktop/FakeDesktop.h"
#include "tests/support/desktop/FakeWindowSystem.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/parakeet/ParakeetBundles.h"
#include "tests/support/system/FakeRunLoop.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using platform::desktop::KeyEvent;
using platform::desktop::KeyEventType;
using platform::desktop::KeyTapDecision;
using platform::foundation::Json;
using tessaro::testing::FakeAccessibilityElement;
using tessaro::testing::FakeCoreConnection;
using tessaro::testing::FakeCoreServer;
namespace ModifierFlags = platform::desktop::ModifierFlags;
namespace VirtualKey = platform::desktop::VirtualKey;
namespace parakeet = tessaro::testing::parakeet;

// Audio the synthetic recognizer reads as "hello world".
std::vector<float> helloWorldAudio(size_t sampleCount = 8000) {
    // Uses 8000 samples by default, which at the harness's 16 kHz mono format is exactly half a
    // second, the shortest capture that still gets transcribed.
    return parakeet::scriptedAudio(sampleCount, {{1, 10, 1}, {4, 11, 1}});
}

// Read by RunHarness's constructor; repair and hello are called from the core server's responder,
// and the cases share state with them only through atomics, promises and countdowns.
struct RunOptions {
    bool hasModels = true;  // else the cache is empty and the model service out of reach
    // Sent back in the default HelloAck; isLearningEnabled follows it, and with it off an
    // accessibility insertion leaves the edit observer unarmed.
    bool learning = true;
    // Sent back in the default HelloAck; isRepairEnabled follows it, and only with it on does a
    // dictation send a RepairRequest before inserting.
    bool apply = false;
    // Answers a RepairRequest on the core's side; none leaves it unanswered.
    std::function<void(FakeCoreConnection&, const Json&)> repair;
    // Answers Hello on the core's side; none answers with HelloAck and the two flags above.
    std::function<void(FakeCoreConnection&, const Json&)> hello;
};

// Run mode on fakes: the core, the capture, the desktop and the main run loop (whose clock the
// test moves), with the synthetic recognizer in the model cache.
class RunHarness {
public:
    using Options = RunOptions;

    // Members such as the log capture, temporary home and fake run loop are constructed before
    // this body runs, so everything set up here happens inside them. The responder is installed
    // before DictationPipeline::start because start sends Hello and waits for the answer, for up
    // to three seconds.
    explicit RunHarness(Options options = {}) : options_(std::move(options)) {
        // The backend and the model kinds are registered before the model set is written and
        // before start, so the pipeline finds the synthetic recognizer when it loads the models.
        tessaro::testing::SyntheticBackend::install();
        parakeet::registerParakeetKinds();
        if (options_.hasModels) {
            // With hasModels false nothing is written, and transcription then fails with a
            // "transcribe error" line.
            parakeet::writeParakeetModelSet(
                tessaro::AsrModels::defaultCacheDirectory(tessaro::AsrModelVersion::v2), tessaro::AsrModelVersion::v2);
        }
        // At 16000 Hz mono, 8000 samples make half a second, which is the boundary the
        // capture-length case tests.
        audio->capture->inputFormat = *platform::audio::AudioFormat::standard(16000, 1);
        // Gives the overlay window a single 1280 by 800 screen to place itself on.
        fakeWindows.windows().setScreens({tessaro::testing::fakeScreen(1, {0, 0, 1280, 800})});
        // Created before the core server is made at coreSocketPath and before the pipeline starts.
        std::filesystem::create_directories(AppPaths::supportDirectory());
        core = std::make_unique<FakeCoreServer>(AppPaths::coreSocketPath());
        // A custom hello replaces the default answer entirely, so it is responsible for sending
        // any HelloAck itself.
        auto hello = options_.hello ? options_.hello : FakeCoreServer::answeringHello(options_.learning, options_.apply);
        // Messages are dispatched by their "type" field, and every other type gets no answer.
        // options_.repair is read through this on each request, which is why options_ lives as
        // long as the harness.
        core->setResponder([this, hello = std::move(hello)](FakeCoreConnection& connection, const Json& message) {
            // The two checks are independent ifs, so a message of either type runs only its own
            // handler.
            if (message.value("type", "") == "Hello") hello(connection, message);
            if (message.value("type", "") == "RepairRequest" && options_.repair) options_.repair(connection, message);
        });
        // Cleared so a dictation saved by an earlier harness is never found pending; several cases
        // expect nullopt here.
        PendingDictationStore::reset();

        DictationPipeline::Services services;
        // This becomes the core's first connection, which mainConnection reads as index 0.
        services.core = connectToCore();
        services.audioSystem = audio.shared();
        // Records the code and signals exited instead of ending the test process; the
        // core-disconnect case waits on this signal.
        services.endProcess = [this](int code) {
            exitCode = code;
            exited.countDown();
        };
        // Taken just before start so the hello-timeout case can measure how long start itself
        // blocked.
        startedAt = std::chrono::steady_clock::now();
        // Start returns only after the Hello exchange ends or its three seconds run out.
        pipeline = DictationPipeline::start(std::move(services));
    }

    // The edit observer is process-wide, so it is torn down explicitly before the pipeline that
    // armed it is released. The store is cleared last so the next harness starts with nothing
    // saved.
    ~RunHarness() {
        EditObserver::shared().teardown();
        pipeline.reset();
        PendingDictationStore::reset();
    }

    tessaro::testing::FakeDesktop& desktop() { return fakeDesktop.desktop(); }
    tessaro::testing::FakeRunLoop& loop() { return mainLoop.loop(); }
    // The pipeline's main connection; each RepairRequest opens a further one, so connectionCount
    // is one plus the number of repairs.
    FakeCoreConnection& mainConnection() { return core->connection(0); }

    // Makes a fake text field the focused element. An accessibility insertion appends to its
    // AXValue, so "Note: " becomes "Note: hello world".
    std::shared_ptr<FakeAccessibilityElement> focusField(const std::string& value) {
        auto element = std::make_shared<FakeAccessibilityElement>();
        element->attributes["AXValue"] = value;
        // Owned by this process, so an observed edit reports the test process's command name as
        // context_app.
        element->processId = ::getpid();
        desktop().access.focused = element;
        return element;
    }

    // Hold-to-talk: the right-option key going down with the option flag set starts listening, and
    // the same key with no flags stops it and starts finalizing.
    void press() { desktop().taps.deliver({KeyEventType::flagsChanged, VirtualKey::rightOption, ModifierFlags::option}); }
    void release() { desktop().taps.deliver({KeyEventType::flagsChanged, VirtualKey::rightOption, 0}); }
    void speak(const std::vector<float>& samples) {
        // ASSERT_TRUE inside this void helper returns only from speak, not from the calling case.
        ASSERT_TRUE(audio->capture->deliver(
            tessaro::testing::makePCMBuffer(*platform::audio::AudioFormat::standard(16000, 1), {samples})));
    }
    // The order matters: samples delivered after release would not belong to this dictation.
    void dictate(const std::vector<float>& samples) {
        press();
        speak(samples);
        release();
    }
    // Sends a control+option key-down; the returned decision is consume when the pipeline takes
    // the key, for example v for the recovery paste or z to undo a learned word, and pass
    // otherwise.
    KeyTapDecision hotkey(uint16_t keyCode) {
        return desktop().taps.deliver(
            {KeyEventType::keyDown, keyCode, ModifierFlags::control | ModifierFlags::option, false});
    }

    // The states the overlay has shown, in order, from its log lines.
    std::vector<std::string> shown() const {
        // Re-parses the whole captured log on every call, so the result always holds every state
        // shown so far, including repeats.
        std::vector<std::string> states;
        std::istringstream text(log.standardErrorText());
        for (std::string line; std::getline(text, line);) {
            // A line such as "overlay listening: origin=(..." yields "listening"; 8 is the length
            // of "overlay ", and lines without the origin marker are skipped.
            const size_t end = line.find(": origin=(");
            if (line.starts_with("overlay ") && end != std::string::npos) states.push_back(line.substr(8, end - 8));
        }
        return states;
    }
    // What the overlay shows now.
    std::string current() { return pipeline->overlay().model().state().description(); }
    // Runs the main loop until the overlay has shown a state that starts with the text; false at
    // the deadline.
    bool runUntilShown(const std::string& state) {
        // The match is a prefix match because the inserted state carries a durationMs that is only
        // known from the core's FinalTranscript.
        return loop().runUntil(
            [&] { return std::ranges::any_of(shown(), [&](const std::string& s) { return s.starts_with(state); }); },
            tessaro::testing::eventDeadline);
    }
    // The messages of one type the core has received on its main connection.
    std::vector<Json> received(const std::string& type) {
        // Looks only at messages already received and never waits, so the cases first wait for
        // background tasks or poll with waitUntil before trusting an empty result.
        std::vector<Json> found;
        for (const auto& message : mainConnection().messages())
            if (message.value("type", "") == type) found.push_back(message);
        return found;
    }
    // Waits for the next message of the type on the main connection.
    Json waitForMessage(const std::string& type) {
        // Scanning restarts at index 0 on every call, so this returns the earliest message of the
        // type on the connection and waits only when none has arrived yet.
        for (size_t index = 0;; ++index) {
            Json message = mainConnection().waitForMessage(index, tessaro::testing::eventDeadline);
            if (message.value("type", "") == type) return message;
        }
    }

    // Declared first, so it is built before and destroyed after every other member and catches
    // every line they write.
    tessaro::testing::LogCapture log;
    tessaro::testing::TemporaryHome home;
    tessaro::testing::ScopedFakeMainRunLoop mainLoop;
    tessaro::testing::ScopedFakeDesktop fakeDesktop;
    tessaro::testing::ScopedFakeWindowSystem fakeWindows;
    tessaro::testing::ScopedAudioSystem audio;
    // Holds REGISTRY_URL at this value for the whole life of the harness.
    tessaro::testing::ScopedEnvironment modelService{"REGISTRY_URL", "http://127.0.0.1:9"};
    std::unique_ptr<FakeCoreServer> core;
    // Stays -1 until endProcess runs. It is atomic because endProcess writes it and the case reads
    // it after exited fires.
    std::atomic<int> exitCode = -1;
    tessaro::testing::Countdown exited{1};
    std::chrono::steady_clock::time_point startedAt;  // when DictationPipeline::start was called
    // Declared last so it would be destroyed first, although the destructor already releases it
    // after the edit observer.
    std::unique_ptr<DictationPipeline> pipeline;

private:
    // Kept for the harness's lifetime because the responder reads the repair callback through it
    // on each message.
    Options options_;
};

// Collects the "token" string of each entry in the message's "tokens" array in order; the
// synthetic recognizer gives " hello" and " world", each with a leading space.
std::vector<std::string> tokenTexts(const Json& message) {
    std::vector<std::string> texts;
    for (const auto& token : message.at("tokens")) texts.push_back(token.at("token").get<std::string>());
    return texts;
}

// Accepts only the 8-4-4-4-12 layout: 36 characters, hyphens at 8, 13, 18 and 23, and upper-case
// hex digits elsewhere. A lower-case id fails, and the version digit is not checked.
bool isUpperCaseUuid(const std::string& text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

TEST(DictationPipeline, ADictationIsInsertedReportedAndItsCorrectionObserved) {
    RunHarness run;
    auto field = run.focusField("Note: ");
    // The default options report learning on and apply off.
    EXPECT_TRUE(run.pipeline->isLearningEnabled());
    EXPECT_FALSE(run.pipeline->isRepairEnabled());

    run.press();
    // The press switches the overlay at once, before the main loop runs.
    EXPECT_EQ(run.current(), "listening");
    const Json started = run.waitForMessage("DictationStarted");
    EXPECT_TRUE(isUpperCaseUuid(started.value("id", ""))) << started.dump();

    run.speak(helloWorldAudio());
    // The level pump hands the capture's levels to the overlay while it listens.
    const OverlayModel& model = run.pipeline->overlay().model();
    // Zero until the level pump runs, and the pump runs only when the fake clock moves.
    EXPECT_EQ(model.rmsLevel(), 0.0);
    // Moving the fake clock 40 ms is enough for the pump to hand over at least one level reading.
    run.loop().advance(40ms);
    EXPECT_GT(model.rmsLevel(), 0.0);
    EXPECT_GT(model.smoothBass() + model.smoothMids() + model.smoothTreble(), 0.0);

    run.release();
    // The release switches to finalizing at once, and the levels are reset with it.
    EXPECT_EQ(run.current(), "finalizing");
    // The bands start again from silence.
    EXPECT_EQ(model.rmsLevel(), 0.0);
    EXPECT_EQ(model.smoothBass(), 0.0);
    ASSERT_TRUE(run.runUntilShown("inserted(wordCount: 2, durationMs: ")) << run.log.standardErrorText();
    const Json transcript = run.waitForMessage("FinalTranscript");
    // durationMs in the overlay state equals the transcript's asr_ms, so the expected sequence is
    // built from that value.
    const std::string ms = std::to_string(transcript.at("asr_ms").get<int64_t>());
    EXPECT_EQ(run.shown(), (std::vector<std::string>{"idle", "listening", "finalizing",
                                                     "inserted(wordCount: 2, durationMs: " + ms + ")"}));
    EXPECT_EQ(field->attributes["AXValue"], "Note: hello world");
    // The last dictation stays saved and on the pasteboard even after a successful insertion,
    // which is what the recovery paste relies on.
    EXPECT_EQ(PendingDictationStore::pending(), std::optional<std::string>("hello world"));
    EXPECT_EQ(run.desktop().board.text, std::optional<std::string>("hello world"));

    EXPECT_TRUE(isUpperCaseUuid(transcript.value("id", "")));
    EXPECT_EQ(transcript.at("text"), "hello world");
    EXPECT_EQ(tokenTexts(transcript), (std::vector<std::string>{" hello", " world"}));
    // The second token's confidence is checked against the recognizer's joint probability for the
    // scripted output, and compared as a float.
    EXPECT_FLOAT_EQ(transcript.at("tokens")[1].at("confidence").get<float>(), parakeet::jointProbability(1));
    const std::string errors = run.log.standardErrorText();
    for (const std::string& line : {std::string("capture started"), std::string("capture stopped samples=8000"),
                                    "transcribed (" + ms + " ms): hello world",
                                    "inserted via ax (" + ms + " ms): hello world"}) {
        EXPECT_NE(errors.find(line + "\n"), std::string::npos) << line;
    }

    // The user corrects a word; once the field rests, the correction goes to the core.
    run.desktop().access.changeValue(*field, "Note: hello wold");
    // Moving the clock 1600 ms lets the field rest long enough for the observer to report the
    // edit.
    run.loop().advance(1600ms);
    const Json edit = run.waitForMessage("ObservedEdit");
    // Only the dictated part is reported: the "Note: " that was already in the field is left out
    // of both inserted and edited.
    EXPECT_EQ(edit.at("inserted"), "hello world");
    EXPECT_EQ(edit.at("edited"), "hello wold");
    EXPECT_EQ(edit.at("insertion_method"), "ax");
    // A "?" fallback is used when the process's command name cannot be read.
    EXPECT_EQ(edit.value("context_app", ""), platform::system::processCommandName(::getpid()).value_or("?"));
    EXPECT_TRUE(isUpperCaseUuid(edit.value("id", "")));
}

TEST(DictationPipeline, TheReaderThreadCarriesItsSystemName) {
    RunHarness run;
    // The system keeps the first 15 bytes of "morvane-ipc-reader"; the thread names itself as it starts.
    EXPECT_TRUE(tessaro::testing::waitUntil([] {
        // Each entry under /proc/self/task is one thread, and its comm file holds the name
        // followed by a newline that getline drops.
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            if (std::getline(comm, name) && name == "morvane-ipc-rea") return true;
        }
        return false;
    }));
}

TEST(DictationPipeline, CapturesShorterThanHalfASecondAreNotTranscribed) {
    const struct {
        size_t samples;
        bool isTranscribed;
    } cases[] = {{7999, false}, {8000, true}};
    for (const auto& c : cases) {
        RunHarness run;
        run.focusField("");
        run.dictate(helloWorldAudio(c.samples));
        const std::string stopped = "capture stopped samples=" + std::to_string(c.samples) + "\n";
        EXPECT_NE(run.log.standardErrorText().find(stopped), std::string::npos) << c.samples;
        if (c.isTranscribed) {
            EXPECT_TRUE(run.runUntilShown("inserted(wordCount: 2, durationMs: ")) << c.samples;
            EXPECT_EQ(run.waitForMessage("FinalTranscript").at("text"), "hello world");
        } else {
            EXPECT_NE(run.log.standardErrorText().find("capture too short for transcription\n"), std::string::npos);
            EXPECT_EQ(run.shown(), (std::vector<std::string>{"idle", "listening", "finalizing", "idle"}));
            // Background work and queued main-loop blocks are drained first, so a missing
            // FinalTranscript means none was sent rather than none yet.
            run.pipeline->waitForBackgroundTasks();
            run.loop().runPending();
            EXPECT_TRUE(run.received("FinalTranscript").empty());
        }
    }
}

TEST(DictationPipeline, ARepairInTimeReplacesTheTextAndAnyOtherAnswerKeepsIt) {
    // Only an in-time RepairResult with text replaces the recognized text; an empty answer, a
    // message of another type, or an answer held back past the deadline all leave "hello world".
    enum class Answer { inTime, empty, otherType, afterTheDeadline };
    const struct {
        Answer answer;
        std::string inserted;
    } cases[] = {
        {Answer::inTime, "Hello, world!"},
        {Answer::empty, "hello world"},
        {Answer::otherType, "hello world"},
        {Answer::afterTheDeadline, "hello world"},
    };
    for (const auto& c : cases) {
        // Set from the responder and read here, hence atomic; non-null only in the
        // afterTheDeadline case.
        std::atomic<FakeCoreConnection*> held = nullptr;
        std::atomic<int> requests = 0;
        RunHarness::Options options;
        options.apply = true;
        options.repair = [&](FakeCoreConnection& connection, const Json& request) {
            ++requests;
            // The request carries the id "repair" together with the recognized text and its
            // tokens.
            EXPECT_EQ(request.value("id", ""), "repair");
            EXPECT_EQ(request.at("text"), "hello world");
            EXPECT_EQ(tokenTexts(request), (std::vector<std::string>{" hello", " world"}));
            switch (c.answer) {
                case Answer::inTime:
                    connection.sendMessage({{"type", "RepairResult"}, {"id", "r"}, {"repaired", "Hello, world!"}});
                    break;
                case Answer::empty:
                    connection.sendMessage({{"type", "RepairResult"}, {"id", "r"}, {"repaired", ""}});
                    break;
                case Answer::otherType:
                    // An unrelated message arriving on the repair connection does not count as an
                    // answer.
                    connection.sendMessage({{"type", "LearnedEntry"}, {"id", "x"}, {"canonical", "hello"}});
                    break;
                case Answer::afterTheDeadline: held = &connection; break;
            }
        };
        RunHarness run(options);
        auto field = run.focusField("");
        run.dictate(helloWorldAudio());
        ASSERT_TRUE(run.runUntilShown("inserted(wordCount: 2, durationMs: ")) << run.log.standardErrorText();
        // Runs only once the inserted state has been shown, so this answer arrives after the text
        // is already in the field.
        if (held) {
            // The answer comes only after the text went in; the connection has been given up.
            try {
                held.load()->sendMessage({{"type", "RepairResult"}, {"id", "r"}, {"repaired", "Too late"}});
            } catch (const std::exception&) {
            }
        }
        // Exactly one request per dictation, whatever the answer.
        EXPECT_EQ(requests.load(), 1);
        EXPECT_EQ(field->attributes["AXValue"], c.inserted);
        // The store keeps whatever text was actually inserted, including the repaired text.
        EXPECT_EQ(PendingDictationStore::pending(), std::optional<std::string>(c.inserted));
        // The core always hears what was recognized, never the repair.
        EXPECT_EQ(run.waitForMessage("FinalTranscript").at("text"), "hello world");
        const bool loggedRepair = run.log.standardErrorText().find("applied repair before insert") != std::string::npos;
        // Only a repair that is applied is logged.
        EXPECT_EQ(loggedRepair, c.answer == Answer::inTime);
    }
}

TEST(DictationPipeline, APressWhileFinalizingMakesTheEarlierResultStale) {
    RunHarness run;
    auto field = run.focusField("");
    run.dictate(helloWorldAudio());
    // The result cannot land before the main loop runs again, so this press finds it finalizing.
    run.press();
    // Waits for the transcription result to be queued on the loop before running the loop.
    EXPECT_TRUE(tessaro::testing::waitUntil([&] { return run.loop().pendingBlocks() > 0; }));
    // The earlier dictation carried generation 1, and the new press makes it stale.
    ASSERT_TRUE(run.loop().runUntil(
        [&] { return run.log.standardErrorText().find("skipped stale dictation (gen 1)\n") != std::string::npos; }));
    // The newer dictation is still being recorded, yet the overlay goes back to idle.
    EXPECT_EQ(run.shown(),
              (std::vector<std::string>{"idle", "listening", "finalizing", "listening", "idle"}));
    // A stale result touches nothing: no insertion, nothing saved, nothing sent to the core.
    EXPECT_EQ(field->attributes["AXValue"], "");
    EXPECT_EQ(PendingDictationStore::pending(), std::nullopt);
    EXPECT_TRUE(run.received("FinalTranscript").empty());

    // The newer dictation counts.
    run.speak(helloWorldAudio());
    run.release();
    ASSERT_TRUE(run.runUntilShown("inserted(wordCount: 2, durationMs: "));
    EXPECT_EQ(field->attributes["AXValue"], "hello world");
}

TEST(DictationPipeline, APressAfterTheOverlayGaveUpLetsTheResultLand) {
    RunHarness run;
    auto field = run.focusField("");
    run.dictate(helloWorldAudio());
    // With the overlay already idle, the following press does not make the pending result stale,
    // and it still lands in the field.
    run.pipeline->overlay().set(OverlayState::idle());  // as the overlay's own time-out does
    run.press();
    ASSERT_TRUE(run.runUntilShown("inserted(wordCount: 2, durationMs: "));
    EXPECT_EQ(field->attributes["AXValue"], "hello world");
    EXPECT_EQ(run.waitForMessage("FinalTranscript").at("text"), "hello world");
}

TEST(DictationPipeline, NothingRecognizedKeepsTheSavedDictationAndShowsAnError) {
    RunHarness run;
    auto field = run.focusField("");
    run.dictate(helloWorldAudio());
    ASSERT_TRUE(run.runUntilShown("inserted(wordCount: 2, durationMs: "));
    run.waitForMessage("FinalTranscript");
    // Cleared so the next check shows that the silent dictation did not write to the pasteboard at
    // all.
    run.desktop().board.operations.clear();

    // Long enough to be transcribed, but silence gives no tokens.
    run.dictate(std::vector<float>(8000, 0.0f));
    ASSERT_TRUE(run.runUntilShown("error(message: \"Nothing transcribed\")")) << run.log.standardErrorText();
    EXPECT_EQ(PendingDictationStore::pending(), std::optional<std::string>("hello world"));
    EXPECT_EQ(run.desktop().board.text, std::optional<std::string>("hello world"));
    EXPECT_TRUE(run.desktop().board.operations.empty());
    EXPECT_EQ(field->attributes["AXValue"], "hello world");
    // The core still hears that nothing was recognized.
    std::vector<Json> transcripts;
    // Polled because the second transcript is sent in the background; its text and tokens are both
    // empty.
    ASSERT_TRUE(tessaro::testing::waitUntil([&] { return (transcripts = run.received("FinalTranscript")).size() == 2; }));
    EXPECT_EQ(transcripts[1].at("text"), "");
    EXPECT_TRUE(transcripts[1].at("tokens").empty());

    // The recovery paste still offers the last real dictation.
    EXPECT_EQ(run.hotkey(VirtualKey::v), KeyTapDecision::consume);
    EXPECT_EQ(run.current(), "inserted(wordCount: 2, durationMs: 0)");
    EXPECT_EQ(field->attributes["AXValue"], "hello worldhello world");
}

TEST(DictationPipeline, AFailedTranscriptionShowsAnErrorOnlyWhileItIsCurrent) {
    // Without models, transcription fails outright instead of returning empty text.
    RunOptions withoutModels;
    withoutModels.hasModels = false;
    for (const bool isStale : {false, true}) {
        RunHarness run(withoutModels);
        run.dictate(helloWorldAudio());
        // A press after the release makes the failing result stale before it is handled.
        if (isStale) run.press();
        const std::string shown = isStale ? "idle" : "error(message: \"Nothing transcribed\")";
        // Four states are idle, listening, finalizing and error; the stale run shows idle,
        // listening, finalizing, listening, idle, which is five.
        ASSERT_TRUE(run.loop().runUntil([&] { return run.shown().size() == (isStale ? 5u : 4u); }));
        EXPECT_EQ(run.current(), shown);
        EXPECT_NE(run.log.standardErrorText().find("transcribe error: "), std::string::npos);
        run.pipeline->waitForBackgroundTasks();
        // A failed transcription sends no FinalTranscript, while one that recognized nothing sends
        // an empty one.
        EXPECT_TRUE(run.received("FinalTranscript").empty());
    }
}

TEST(DictationPipeline, ACaptureThatCannotStartShowsTheMicrophoneUnavailable) {
    RunHarness run;
    // With authorization denied, the capture cannot start and the error appears as soon as the key
    // goes down.
    run.audio->status = platform::audio::AuthorizationStatus::denied;
    run.press();
    EXPECT_EQ(run.current(), "error(message: \"Microphone unavailable\")");
    EXPECT_NE(run.log.standardErrorText().find("capture start failed: microphone access unavailable: denied\n"),
              std::string::npos)
        << run.log.standardErrorText();
    run.release();
    // Release still goes through the length check; with no samples captured, the capture counts as
    // too short.
    EXPECT_NE(run.log.standardErrorText().find("capture too short for transcription\n"), std::string::npos);
    // DictationStarted goes out only after a capture has actually started.
    EXPECT_TRUE(run.received("DictationStarted").empty());
}

TEST(DictationPipeline, LearnedWordsShowWhenTheOverlayRestsAndCanBeUndone) {
    RunHarness run;
    run.focusField("");
    FakeCoreConnection& core = run.mainConnection();
    // No word shown: the undo key passes on and nothing is sent.
    EXPECT_EQ(run.hotkey(VirtualKey::z), KeyTapDecision::pass);

    core.sendMessage({{"type", "LearnedEntry"}, {"id", "1"}, {"canonical", "quinoa"}});
    // A LearnedEntry that arrives while the overlay is idle is shown as a chip.
    ASSERT_TRUE(run.runUntilShown("learned(word: \"quinoa\")"));

    // Undoing clears the chip back to idle and sends UndoLearn carrying the word and a fresh
    // upper-case id.
    EXPECT_EQ(run.hotkey(VirtualKey::z), KeyTapDecision::consume);
    EXPECT_EQ(run.current(), "idle");
    const Json undo = run.waitForMessage("UndoLearn");
    EXPECT_EQ(undo.at("canonical"), "quinoa");
    EXPECT_TRUE(isUpperCaseUuid(undo.value("id", "")));
    EXPECT_NE(run.log.standardErrorText().find("undo learned: quinoa\n"), std::string::npos);

    // While the user dictates the word is dropped.
    run.press();
    core.sendMessage({{"type", "LearnedEntry"}, {"id", "2"}, {"canonical", "sourdough"}});
    ASSERT_TRUE(run.loop().runUntil([&] {
        return run.log.standardErrorText().find("learned chip skipped (overlay busy)\n") != std::string::npos;
    }));
    EXPECT_EQ(run.current(), "listening");
    // The dropped word was never shown, so no second UndoLearn was sent.
    EXPECT_EQ(run.received("UndoLearn").size(), 1u);
}

TEST(DictationPipeline, TheRecoveryPasteInsertsTheSavedDictationAgain) {
    RunHarness run;
    // With nothing saved, the key is still consumed and the overlay shows an error.
    EXPECT_EQ(run.hotkey(VirtualKey::v), KeyTapDecision::consume);
    EXPECT_EQ(run.current(), "error(message: \"Nothing to paste\")");

    PendingDictationStore::save("two words");
    auto field = run.focusField("");
    // Each press appends the saved text again, giving "two wordstwo words".
    for (int press = 0; press < 2; ++press) run.hotkey(VirtualKey::v);
    EXPECT_EQ(field->attributes["AXValue"], "two wordstwo words");
    EXPECT_EQ(run.current(), "inserted(wordCount: 2, durationMs: 0)");
    EXPECT_NE(run.log.standardErrorText().find("recovery pasted via ax: two words\n"), std::string::npos);

    // Every method fails: the text stays saved.
    run.desktop().access.focused = nullptr;
    run.desktop().keys.isAvailable = false;
    run.hotkey(VirtualKey::v);
    EXPECT_EQ(run.current(), "savedForRecovery(wordCount: 2)");
    EXPECT_NE(run.log.standardErrorText().find("recovery paste failed — still saved: two words\n"), std::string::npos);
    EXPECT_EQ(PendingDictationStore::pending(), std::optional<std::string>("two words"));
    // A recovery paste never reports a transcript to the core.
    EXPECT_TRUE(run.received("FinalTranscript").empty());
}

TEST(DictationPipeline, AFailedInsertionIsSavedForRecovery) {
    RunHarness run;
    run.desktop().keys.isAvailable = false;  // no focused field, no keys: nothing can insert
    run.dictate(helloWorldAudio());
    // The text is saved for recovery, and the core is still told what was recognized.
    ASSERT_TRUE(run.runUntilShown("savedForRecovery(wordCount: 2)"));
    EXPECT_EQ(PendingDictationStore::pending(), std::optional<std::string>("hello world"));
    EXPECT_NE(run.log.standardErrorText().find("insert failed — saved for recovery ("), std::string::npos);
    EXPECT_EQ(run.waitForMessage("FinalTranscript").at("text"), "hello world");
}

TEST(DictationPipeline, TheProcessEndsWhenTheCoreConnectionEnds) {
    const struct {
        std::string name;
        std::function<void(FakeCoreConnection&)> end;
        std::string errorLine;
    } cases[] = {
        {"closed", [](FakeCoreConnection& core) { core.close(); }, ""},
        {"array", [](FakeCoreConnection& core) { core.sendFrame("[1, 2]"); }, ""},
        {"not JSON", [](FakeCoreConnection& core) { core.sendFrame("{nope"); }, "ipc reader error: "},
    };
    for (const auto& c : cases) {
        RunHarness run;
        c.end(run.mainConnection());
        // Every case ends the process with code 0.
        ASSERT_TRUE(run.exited.waitFor()) << c.name;
        EXPECT_EQ(run.exitCode.load(), 0);
        const std::string errors = run.log.standardErrorText();
        EXPECT_NE(errors.find("ipc reader loop ended\n"), std::string::npos) << c.name;
        // Only the malformed frame logs a reader error; errorLine is used only to tell whether one
        // is expected.
        EXPECT_EQ(errors.find("ipc reader error: ") != std::string::npos, !c.errorLine.empty()) << c.name;
    }
}

TEST(DictationPipeline, RepairsThatCannotBeTakenLeaveTheRecognizedText) {
    enum class Answer { whiteSpace, dripped, replaced };
    const struct {
        const char* name;
        std::vector<float> audio;
        Answer answer;
        std::optional<std::string> inserted;  // none: nothing recognized, nothing inserted
        int requests;
    } cases[] = {
        {"a repair of only white space", helloWorldAudio(), Answer::whiteSpace, "hello world", 1},
        // Each byte well within 0.15 s of the one before: only a deadline for the whole answer ends the wait.
        {"a repair dripped past its deadline", helloWorldAudio(), Answer::dripped, "hello world", 1},
        // Silence gives no tokens, so the core is not asked, and its answer could not replace anything.
        {"no tokens", std::vector<float>(8000, 0.0f), Answer::replaced, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> requests = 0;
        std::atomic<bool> isDripCut = false;
        RunHarness::Options options;
        options.apply = true;
        options.repair = [&](FakeCoreConnection& connection, const Json&) {
            ++requests;
            switch (c.answer) {
                case Answer::whiteSpace:
                    connection.sendMessage({{"type", "RepairResult"}, {"id", "r"}, {"repaired", " \t\n\u00A0 "}});
                    break;
                case Answer::dripped: {
                    const std::string answer =
                        FakeCoreServer::frame(R"({"type":"RepairResult","id":"r","repaired":"Hello, world!"})");
                    // dripBytes returns how many bytes went out before the other side hung up;
                    // fewer than the whole frame means the pipeline gave up on the answer.
                    isDripCut = connection.dripBytes(answer, 100ms) < answer.size();
                    break;
                }
                case Answer::replaced:
                    connection.sendMessage({{"type", "RepairResult"}, {"id", "r"}, {"repaired", "Replaced"}});
                    break;
            }
        };
        RunHarness run(options);
        auto field = run.focusField("");
        run.dictate(c.audio);
        const std::string shown = c.inserted ? "inserted(wordCount: 2, durationMs: " : "error(message: \"Nothing transcribed\")";
        ASSERT_TRUE(run.runUntilShown(shown)) << run.log.standardErrorText();
        EXPECT_EQ(field->attributes["AXValue"], c.inserted.value_or(""));
        EXPECT_EQ(run.waitForMessage("FinalTranscript").at("text"), c.inserted.value_or(""));
        // None of the three cases applies a repair.
        EXPECT_EQ(run.log.standardErrorText().find("applied repair before insert"), std::string::npos);
        run.pipeline->waitForBackgroundTasks();
        EXPECT_EQ(requests.load(), c.requests);
        // Each RepairRequest opens its own connection beside the main one, so no request means one
        // connection and one request means two.
        EXPECT_EQ(run.core->connectionCount(), size_t(1 + c.requests));
        // The application hung up on the dripping core before its answer was through.
        if (c.answer == Answer::dripped) {
            // Polled because the drip finishes on the responder's side after the insertion has
            // already been shown.
            EXPECT_TRUE(tessaro::testing::waitUntil([&] { return isDripCut.load(); }));
        }
    }
}

TEST(DictationPipeline, OnlyAnAccessibilityInsertionWithLearningOnArmsTheEditObserver) {
    // Refusing the selected-text write falls back to paste; a pasteboard that also cannot be
    // written falls back to keystrokes.
    enum class Field { takesTheText, refusesTheText, refusesTextAndPasteboard };
    const struct {
        const char* name;
        bool learning;
        Field field;
        const char* method;
        bool isArmed;
    } cases[] = {
        {"accessibility, learning on", true, Field::takesTheText, "ax", true},
        {"accessibility, learning off", false, Field::takesTheText, "ax", false},
        {"paste", true, Field::refusesTheText, "paste", false},
        {"keys", true, Field::refusesTextAndPasteboard, "keystroke", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunHarness::Options options;
        options.learning = c.learning;
        RunHarness run(options);
        auto field = run.focusField("");
        // The field stays focused and readable, so the observer could watch it if it were asked to.
        if (c.field != Field::takesTheText) field->onSetSelectedText = [](auto&, std::string_view) { return false; };
        run.desktop().board.isWritable = c.field != Field::refusesTextAndPasteboard;
        run.dictate(helloWorldAudio());
        ASSERT_TRUE(run.runUntilShown("inserted(wordCount: 2, durationMs: ")) << run.log.standardErrorText();
        EXPECT_NE(run.log.standardErrorText().find("inserted via " + std::string(c.method) + " ("), std::string::npos)
            << run.log.standardErrorText();
        // Of the four cases, only the accessibility insertion with learning on arms the observer.
        EXPECT_EQ(EditObserver::shared().isArmed(), c.isArmed);
    }
}

TEST(DictationPipeline, AHelloAckNotWholeWithinThreeSecondsLeavesLearningAndRepairOff) {
    // Each byte well within the three seconds, the whole answer far beyond them.
    const std::string helloAck = FakeCoreServer::frame(
        R"({"type":"HelloAck","id":"ack","core_version":"9","learning_enabled":true,"apply_enabled":true})");
    // At 400 ms a byte, each gap is short, but the whole frame takes far longer than three
    // seconds.
    constexpr auto dripGap = 400ms;
    const struct {
        const char* name;
        bool drips;
    } cases[] = {{"no answer at all", false}, {"an answer dripped byte by byte", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tessaro::testing::Countdown startedUp(1);
        std::promise<size_t> drippedBytes;
        RunHarness::Options options;
        options.hello = [&](FakeCoreConnection& connection, const Json&) {
            if (!c.drips) return;
            // Until start-up has gone on without the answer.
            const size_t sent = connection.dripBytes(helloAck, dripGap, &startedUp);
            drippedBytes.set_value(sent);
            // The rest of the acknowledgement and a LearnedEntry follow in one go, so the late
            // HelloAck must be read past without losing the next message.
            connection.sendBytes(helloAck.substr(sent));
            connection.sendMessage({{"type", "LearnedEntry"}, {"id", "1"}, {"canonical", "quinoa"}});
        };
        RunHarness run(options);
        // Start has already given up here, so the drip can stop and send the remainder.
        startedUp.countDown();
        // Start-up resumed once the three seconds had passed, before the answer was whole.
        EXPECT_GE(std::chrono::steady_clock::now() - run.startedAt, 3s);
        if (c.drips) {
            auto sent = drippedBytes.get_future();
            ASSERT_EQ(sent.wait_for(tessaro::testing::eventDeadline), std::future_status::ready);
            EXPECT_LT(sent.get(), helloAck.size());
        }
        // An acknowledgement that was not whole in time leaves both features off, even though it
        // asked for them.
        EXPECT_FALSE(run.pipeline->isLearningEnabled());
        EXPECT_FALSE(run.pipeline->isRepairEnabled());
        EXPECT_EQ(run.log.standardErrorText().find("connected to morvane-core"), std::string::npos);

        // The next message on the connection is read as it was sent.
        if (!c.drips) run.mainConnection().sendMessage({{"type", "LearnedEntry"}, {"id", "1"}, {"canonical", "quinoa"}});
        ASSERT_TRUE(run.runUntilShown("learned(word: \"quinoa\")")) << run.log.standardErrorText();

        // Dictation goes on: inserted and reported, never watched for a correction.
        auto field = run.focusField("");
        run.dictate(helloWorldAudio());
        ASSERT_TRUE(run.runUntilShown("inserted(wordCount: 2, durationMs: ")) << run.log.standardErrorText();
        EXPECT_EQ(field->attributes["AXValue"], "hello world");
        EXPECT_EQ(run.waitForMessage("FinalTranscript").at("text"), "hello world");
        // Learning stayed off, so the accessibility insertion does not arm the observer.
        EXPECT_FALSE(EditObserver::shared().isArmed());
    }
}

TEST(DictationPipeline, AMegabyteWordIsShownAndLoggedCutButUndoneWhole) {
    RunHarness run;
    // 1 << 20 gives a word of 1048576 bytes.
    const std::string word(1u << 20, 'w');
    run.mainConnection().sendMessage({{"type", "LearnedEntry"}, {"id", "1"}, {"canonical", word}});
    // The overlay shows the first 200 bytes, an ellipsis and the full byte count.
    const std::string shown = "learned(word: \"" + std::string(200, 'w') + "\u2026\" (" + std::to_string(word.size()) +
                              " bytes))";
    ASSERT_TRUE(run.runUntilShown(shown)) << run.log.standardErrorText().substr(0, 2000);
    // The chip is drawn from the word's beginning.
    auto& window = run.fakeWindows.windows().window();
    // A 360 by 36 canvas of 32-bit pixels, so each row is 360 * 4 bytes.
    std::vector<uint32_t> pixels(360 * 36, 0);
    window.painter(pixels.data(), 360, 36, 360 * 4);
    // A pixel whose top byte is non-zero has non-zero alpha, so something was drawn from the
    // word's start.
    EXPECT_TRUE(std::ranges::any_of(pixels, [](uint32_t pixel) { return (pixel >> 24) != 0; }));

    EXPECT_EQ(run.hotkey(VirtualKey::z), KeyTapDecision::consume);
    // The undo carries the whole word, even though the display was cut.
    EXPECT_EQ(run.waitForMessage("UndoLearn").at("canonical"), word);
    const std::string errors = run.log.standardErrorText();
    EXPECT_NE(errors.find("undo learned: " + std::string(200, 'w') + "\u2026 (" + std::to_string(word.size()) +
                          " bytes)\n"),
              std::string::npos);
    std::istringstream lines(errors);
    // Every log line stays under 1000 characters, so the full word is never written to the log.
    for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), 1000u) << line.substr(0, 100);
}

}  // namespace
}  // namespace morvane
