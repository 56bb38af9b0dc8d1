/*
 * Runs push-to-talk dictation from key press to inserted text. A press shows the listening overlay
 * and starts capture. A release stops capture and, if the capture holds at least
 * minimumTranscribableSamples, advances the generation and hands the samples to a background task.
 * That task transcribes, may ask the core for a repair, and posts a FinalizeRecord to the main run
 * loop. There finalize drops the record if a newer generation exists, and otherwise saves,
 * inserts, updates the overlay and reports to the core. A reader thread forwards learned words
 * from the core to the overlay, and ends the process when the connection ends unless the pipeline
 * is being destroyed.
 */
#include "app/DictationPipeline.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <sys/socket.h>

#include "app/ASR/Transcriber.h"
#include "app/Accessibility/EditObserver.h"
#include "app/Accessibility/FocusLocator.h"
#include "app/Accessibility/PermissionPrompts.h"
#include "app/AppLog.h"
#include "app/AppPaths.h"
#include "app/Audio/AudioCapture.h"
#include "app/Audio/AudioLevelBridge.h"
#include "app/CommandLine.h"
#include "app/DictationCoordinator.h"
#include "app/Hotkey/PushToTalk.h"
#include "app/Hotkey/RecoveryPasteHotkey.h"
#include "app/Hotkey/UndoLearnHotkey.h"
#include "app/Insertion/PendingDictationStore.h"
#include "app/Insertion/TextInserter.h"
#include "app/Insertion/WordCount.h"
#include "app/MainRunLoop.h"
#include "app/Overlay/LearnedWord.h"
#include "app/Overlay/OverlayState.h"
#include "app/Overlay/OverlayWindow.h"
#include "app/RunMode.h"
#include "platform/concurrency/NamedThread.h"
#include "platform/concurrency/Task.h"
#include "platform/desktop/Desktop.h"
#include "platform/desktop/KeyEvent.h"
#include "platform/system/ProcessName.h"
#include "platform/system/RunLoop.h"
#include "platform/system/SecureRandom.h"
#include "platform/text/CharacterProperties.h"
#include "speech/Shared/Error.h"

namespace morvane {
namespace {

// This is 1/30 s in the run loop clock's own duration type; duration_cast truncates, so a coarse
// clock gets a slightly shorter period.
constexpr auto levelPumpInterval = std::chrono::duration_cast<platform::system::RunLoop::Clock::duration>(
    std::chrono::duration<double>(1.0 / 30.0));

// Tasks that run on threads of their own; the count lets a test (and the pipeline's end) wait
// until none is left.
class PipelineTasks : public std::enable_shared_from_this<PipelineTasks> {
public:
    // The count goes up before the thread is detached, so a waitUntilIdle that runs between the
    // two calls still waits for this task. shared_from_this requires that PipelineTasks is owned
    // by a shared_ptr, as it is through make_shared in Shared; the task's copy keeps the counter
    // alive even if its owner is gone.
    void run(std::function<void()> work) {
        {
            std::lock_guard guard(mutex_);
            ++running_;
        }
        platform::concurrency::Task<void>::detached([tasks = shared_from_this(), work = std::move(work)]() mutable {
            // Nothing escapes the detached thread, so finished always runs and the count cannot
            // stay above zero.
            try {
                work();
            } catch (...) {
                // A task's failure is its own business: each logs what it must before it ends.
            }
            work = nullptr;  // what the work holds is released before anyone sees it end
            tasks->finished();
        });
    }

    // This returns at once when no task runs, and the predicate also guards against spurious
    // wakeups. A task started after this returns is not waited for.
    void waitUntilIdle() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return running_ == 0; });
    }

private:
    // Waiters are woken only when the last running task ends.
    void finished() {
        std::lock_guard guard(mutex_);
        if (--running_ == 0) idle_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable idle_;
    int running_ = 0;
};

using OverlayKind = OverlayState::Kind;

bool overlayShows(OverlayWindow& overlay, OverlayKind kind) { return overlay.model().state().kind() == kind; }

// A message to the core with a fresh id; a failure to send is nobody's business.
void sendQuietly(IPCClient& core, const IPCMessage& message, const std::string& id = platform::system::makeUuidString()) {
    // The default id is evaluated on each call, so every send gets a fresh UUID. A dead or slow
    // core therefore cannot abort finalize, the undo task or an edit report.
    try {
        core.send(id, message);
    } catch (...) {
    }
}

// The application with the keyboard focus, named by its process.
std::optional<std::string> frontmostApplicationIdentifier() {
    // There is no identifier when nothing has the focus or its process id cannot be read.
    const auto element = FocusLocator::focusedElement();
    if (!element) return std::nullopt;
    const auto processId = platform::desktop::desktop()->accessibility().processId(*element);
    if (!processId) return std::nullopt;
    return platform::system::processCommandName(*processId);
}

}  // namespace

// What the handlers, the tasks and the blocks they hand to the main thread share. Blocks and
// timers on the main run loop hold it weakly, as the loop itself is held by the overlay.
struct DictationPipeline::Shared : std::enable_shared_from_this<DictationPipeline::Shared> {
    std::shared_ptr<IPCClient> core;
    // Set once in start from the handshake; all off when the handshake fails.
    IPCClient::HandshakeFlags flags;
    std::shared_ptr<OverlayWindow> overlay;  // main thread only
    std::shared_ptr<AudioLevelBridge> bridge = std::make_shared<AudioLevelBridge>();
    std::shared_ptr<Transcriber> transcriber = std::make_shared<Transcriber>(tessaro::AsrModelVersion::v2);
    std::shared_ptr<DictationCoordinator> coordinator = std::make_shared<DictationCoordinator>();
    std::shared_ptr<PipelineTasks> tasks = std::make_shared<PipelineTasks>();
    // Set by the destructor before the socket is shut down, so the reader's resulting error is
    // neither logged nor allowed to end the process.
    std::atomic<bool> isStopping = false;

    // What a transcription task hands back to the main thread.
    struct FinalizeRecord {
        // The generation returned by advance when the capture stopped; finalize compares it with
        // the coordinator's current one.
        int64_t generation = 0;
        uint64_t asrMs = 0;
        std::string rawText;
        // Starts equal to rawText and is replaced only by a non-blank repair.
        std::string finalText;
        std::vector<IPCMessage::Token> tokens;
    };

    void transcribe(int64_t generation, const std::vector<float>& samples);
    void finalize(const FinalizeRecord& record);
    void reportEdit(const std::string& inserted, const std::string& edited,
                    const std::optional<std::string>& contextApp, const std::string& method, uint64_t elapsedMs);
    void showLearnedWord(std::string word);
    bool undoLearn();
    void recoveryPaste();
};

// Runs on a PipelineTasks thread, never on the main thread. When transcription throws, the overlay
// shows an error only if this dictation is still current; a stale one just returns the overlay to
// idle.
void DictationPipeline::Shared::transcribe(int64_t generation, const std::vector<float>& samples) {
    std::optional<Transcriber::Transcription> transcription;
    try {
        transcription = transcriber->transcribe(samples);
    } catch (const std::exception& error) {
        logLine("transcribe error: " + tessaro::describeError(error));
        // Asked on the main thread, after every press that came before.
        MainRunLoop::perform([weak = weak_from_this(), generation] {
            const auto self = weak.lock();
            if (!self) return;
            if (self->coordinator->isCurrent(generation)) {
                self->overlay->set(OverlayState::error("Nothing transcribed"));
            } else {
                self->overlay->set(OverlayState::idle());
            }
        });
        return;
    }
    // The record is built with the same text in both text fields, so finalize can tell that a
    // repair applied by comparing them.
    FinalizeRecord record{generation, transcription->ms, transcription->text, transcription->text,
                          tokenList(transcription->result)};
    // A repair is asked for only when the handshake enabled it and the result carries token
    // timings. It blocks this worker thread for up to repairTimeoutSeconds, and any failure leaves
    // finalText as recognized.
    if (flags.apply && !record.tokens.empty()) {
        if (auto repaired = repairBeforeInsert(record.rawText, record.tokens)) record.finalText = std::move(*repaired);
    }
    // The record is moved into the block. Once Shared is gone, the lock fails and nothing is
    // finalized.
    MainRunLoop::perform([weak = weak_from_this(), record = std::move(record)] {
        if (const auto self = weak.lock()) self->finalize(record);
    });
}

// Main thread only. The staleness check comes first, so a result from a superseded or abandoned
// dictation never inserts text or reports a transcript.
void DictationPipeline::Shared::finalize(const FinalizeRecord& record) {
    if (!coordinator->isCurrent(record.generation)) {
        logLine("skipped stale dictation (gen " + std::to_string(record.generation) + ")");
        overlay->set(OverlayState::idle());
        return;
    }
    const std::string ms = std::to_string(record.asrMs);
    logLine("transcribed (" + ms + " ms): " + record.rawText);
    // The report always carries the raw recognized text, never the repaired one, and it is sent on
    // both the empty and the non-empty path.
    const IPCMessage::FinalTranscript report{record.rawText, record.asrMs, record.tokens};
    // Nothing recognized: the saved dictation and the pasteboard keep what they hold, and there
    // is nothing to insert or to offer for recovery.
    if (record.finalText.empty()) {
        overlay->set(OverlayState::error("Nothing transcribed"));
        sendQuietly(*core, report);
        return;
    }
    if (record.finalText != record.rawText) logLine("applied repair before insert");
    // Saved before the insert is tried, so a failed insert still leaves the text for the recovery
    // hotkey.
    PendingDictationStore::save(record.finalText);
    const auto outcome = TextInserter::insert(record.finalText);
    const auto words = static_cast<int64_t>(wordCount(record.finalText));
    if (outcome == TextInserter::InsertResult::failed) {
        logLine("insert failed — saved for recovery (" + ms + " ms): " + record.finalText);
        overlay->set(OverlayState::savedForRecovery(words));
    } else {
        logLine("inserted via " + std::string(TextInserter::logName(outcome)) + " (" + ms + " ms): " + record.finalText);
        overlay->set(OverlayState::inserted(words, static_cast<int64_t>(record.asrMs)));
        // Edits are watched only after an accessibility insert with learning on. The callback
        // holds its own copy of the core pointer, so observed edits still reach the core
        // independently of Shared.
        if (flags.learning && outcome == TextInserter::InsertResult::ax) {
            EditObserver::shared().beginWatching(
                record.finalText, TextInserter::Method::ax, frontmostApplicationIdentifier(),
                [core = core](const std::string& inserted, const std::string& edited,
                              const std::optional<std::string>& contextApp, const std::string& method,
                              uint64_t elapsedMs) {
                    sendQuietly(*core, IPCMessage::ObservedEdit{inserted, edited, contextApp, method, elapsedMs});
                });
        }
    }
    sendQuietly(*core, report);
}

// A learned word replaces the overlay only in the inserted, learned, hidden or idle states. With
// the overlay in any other kind, such as listening or finalizing, the word is only logged as
// skipped.
void DictationPipeline::Shared::showLearnedWord(std::string word) {
    const auto kind = overlay->model().state().kind();
    if (kind == OverlayKind::inserted || kind == OverlayKind::learned || kind == OverlayKind::hidden ||
        kind == OverlayKind::idle) {
        overlay->set(OverlayState::learned(std::move(word)));
    } else {
        logLine("learned chip skipped (overlay busy)");
    }
}

// Returns false unless the learned chip is showing, and the hotkey tap then passes the key through
// to the focused application. The word is read before the overlay goes idle, because the idle
// state carries no word. The send runs on a task, so the key handler never waits on the socket.
bool DictationPipeline::Shared::undoLearn() {
    if (!overlayShows(*overlay, OverlayKind::learned)) return false;
    const std::string word = overlay->model().state().word();
    overlay->set(OverlayState::idle());
    tasks->run([core = core, word] { sendQuietly(*core, IPCMessage::UndoLearn{word}); });
    logLine("undo learned: " + LearnedWord::shown(word) + LearnedWord::cutNote(word));
    return true;
}

void DictationPipeline::Shared::recoveryPaste() {
    logLine("recovery hotkey pressed");
    const auto saved = PendingDictationStore::pending();
    // An absent saved dictation and an empty one both count as nothing to paste.
    if (!saved || saved->empty()) {
        overlay->set(OverlayState::error("Nothing to paste"));
        return;
    }
    const auto words = static_cast<int64_t>(wordCount(*saved));
    const auto outcome = TextInserter::insert(*saved);
    if (outcome != TextInserter::InsertResult::failed) {
        logLine("recovery pasted via " + std::string(TextInserter::logName(outcome)) + ": " + *saved);
        // Zero is passed as the ASR time because a recovery paste involves no transcription.
        overlay->set(OverlayState::inserted(words, 0));
    } else {
        logLine("recovery paste failed — still saved: " + *saved);
        overlay->set(OverlayState::savedForRecovery(words));
    }
}

// Only the core and endProcess are taken here; start builds everything else.
DictationPipeline::DictationPipeline(Services services)
    : shared_(std::make_shared<Shared>()), endProcess_(std::move(services.endProcess)) {
    shared_->core = std::move(services.core);
}

// The order of steps matters. The handshake comes first so the flags are fixed before any
// dictation. The overlay exists before the level pump and the key taps that post to it. The reader
// thread starts last.
std::unique_ptr<DictationPipeline> DictationPipeline::start(Services services) {
    auto audioSystem = services.audioSystem;
    std::unique_ptr<DictationPipeline> pipeline(new DictationPipeline(std::move(services)));
    auto& shared = *pipeline->shared_;
    try {
        shared.flags = shared.core->handshake(std::string(runModeVersion));
    } catch (...) {
        // No answer, or none in time: learning and repair stay off for the life of the process.
        shared.flags = {};
    }

    requestMicrophoneAccessNonFatal(*audioSystem);
    PermissionPrompts::requestSidecarPermissions();

    shared.overlay = std::make_shared<OverlayWindow>();
    shared.overlay->set(OverlayState::idle());

    pipeline->capture_ = std::make_unique<AudioCapture>(
        [bridge = shared.bridge](const std::vector<float>& levels) { bridge->publish(levels); }, audioSystem);
    // A repeating timer copies the bridge's latest levels into the overlay about 30 times a
    // second, and only while it shows listening. It holds the overlay weakly, so it does nothing
    // once the overlay is gone.
    pipeline->levelPump_ = std::make_unique<platform::system::RunLoopSource>(
        platform::system::mainRunLoop()->scheduleTimer(
            levelPumpInterval, true, [weak = std::weak_ptr<OverlayWindow>(shared.overlay), bridge = shared.bridge] {
                const auto overlay = weak.lock();
                if (overlay && overlayShows(*overlay, OverlayKind::listening)) {
                    overlay->model().setAudioLevels(bridge->latest());
                }
            }));

    // The warm-up's outcome, errors included, is nobody's business: a dictation loads again.
    shared.tasks->run([transcriber = shared.transcriber] { transcriber->ensureLoaded(); });

    // The push-to-talk callbacks use this raw pointer. It stays valid because the pipeline owns
    // pushToTalk_ and destroys it along with itself.
    DictationPipeline* self = pipeline.get();
    pipeline->pushToTalk_ = std::make_unique<PushToTalk>(
        platform::desktop::VirtualKey::rightOption, [self] { self->onPress(); }, [self] { self->onRelease(); });
    pipeline->pushToTalk_->start();
    // Unlike the dictation path, the two hotkey handlers hold Shared strongly.
    const std::shared_ptr<Shared> state = pipeline->shared_;
    pipeline->recoveryPaste_ = std::make_unique<RecoveryPasteHotkey>(
        [state] { MainRunLoop::perform([state] { state->recoveryPaste(); }); });
    pipeline->recoveryPaste_->start();
    logLine("recovery-paste hotkey ready (⌃⌥V)");
    // Called directly rather than posted, because its true or false answer must decide at once
    // whether the key tap consumes the key.
    pipeline->undoLearn_ = std::make_unique<UndoLearnHotkey>([state] { return state->undoLearn(); });
    pipeline->undoLearn_->start();
    logLine("undo-learn hotkey ready (⌃⌥Z)");

    pipeline->reader_ = std::make_unique<platform::concurrency::NamedThread>(readerThreadName, readerStackBytes,
                                                                            [self] { self->readerLoop(); });
    logLine("morvane-mac running — hold Right-Option to dictate; ⌃⌥V to paste saved dictation; ⌃⌥Z to undo a "
            "learned word.");
    return pipeline;
}

// The steps run in this order: the flag is set first so the reader treats the coming error as a
// stop, the shutdown wakes the reader, the join waits for it, and then running tasks are awaited.
DictationPipeline::~DictationPipeline() {
    shared_->isStopping = true;
    // Wakes the reader from its receive; the process would end instead of this.
    ::shutdown(shared_->core->fd(), SHUT_RDWR);
    if (reader_) reader_->join();
    shared_->tasks->waitUntilIdle();
}

bool DictationPipeline::isLearningEnabled() const { return shared_->flags.learning; }

bool DictationPipeline::isRepairEnabled() const { return shared_->flags.apply; }

void DictationPipeline::waitForBackgroundTasks() { shared_->tasks->waitUntilIdle(); }

OverlayWindow& DictationPipeline::overlay() { return *shared_->overlay; }

// Overlay changes are posted to the main thread, while capture starts on the calling thread. If a
// dictation is still finalizing, advancing the generation makes its pending finalize stale.
// DictationStarted is sent only once capture has actually started.
void DictationPipeline::onPress() {
    MainRunLoop::perform([this] {
        EditObserver::shared().teardown();
        // A dictation still finalizing is abandoned: its result must not land in the new one.
        if (overlayShows(*shared_->overlay, OverlayKind::finalizing)) shared_->coordinator->advance();
        shared_->overlay->model().resetAudioLevels();
        shared_->overlay->set(OverlayState::listening());
    });
    try {
        capture_->start();
    } catch (const std::exception& error) {
        logLine("capture start failed: " + tessaro::describeError(error));
        MainRunLoop::perform([this] { shared_->overlay->set(OverlayState::error("Microphone unavailable")); });
        return;
    }
    logLine("capture started");
    sendQuietly(*shared_->core, IPCMessage::DictationStarted{});
}

// All-zero levels are published after the stop, so the level pump never shows the last captured
// level again. For example, a 0.4 s press at 16 kHz yields 6400 samples, which is below 8000. The
// overlay then goes idle and the generation is not advanced.
void DictationPipeline::onRelease() {
    MainRunLoop::perform([this] { shared_->overlay->set(OverlayState::finalizing()); });
    std::vector<float> samples = capture_->stop();
    shared_->bridge->publish(std::vector<float>(AudioLevelBridge::levelCount, 0.0f));
    MainRunLoop::perform([this] { shared_->overlay->model().resetAudioLevels(); });
    logLine("capture stopped samples=" + std::to_string(samples.size()));
    if (samples.size() < minimumTranscribableSamples) {
        logLine("capture too short for transcription");
        MainRunLoop::perform([this] { shared_->overlay->set(OverlayState::idle()); });
        return;
    }
    const int64_t generation = shared_->coordinator->advance();
    // The samples are moved into the task; the task holds Shared strongly until transcription and
    // its posting are done.
    shared_->tasks->run([state = shared_, generation, samples = std::move(samples)] {
        state->transcribe(generation, samples);
    });
}

// The reader holds its own strong reference to Shared for the life of the thread. The loop ends
// when receive throws or returns nothing. Only LearnedEntry messages are acted on; every other
// message is dropped.
void DictationPipeline::readerLoop() {
    const std::shared_ptr<Shared> state = shared_;
    for (;;) {
        std::optional<IPCClient::Received> received;
        try {
            received = state->core->receive();
        } catch (const std::exception& error) {
            if (state->isStopping) return;
            logLine("ipc reader error: " + tessaro::describeError(error));
            break;
        }
        if (!received) break;
        // The word may be as long as a frame: it is moved along, not copied.
        if (auto* learned = std::get_if<IPCMessage::LearnedEntry>(&received->message.value)) {
            // The block is mutable so the word can be moved on again into showLearnedWord; it
            // holds Shared weakly.
            MainRunLoop::perform([weak = std::weak_ptr<Shared>(state), word = std::move(learned->canonical)]() mutable {
                if (const auto self = weak.lock()) self->showLearnedWord(std::move(word));
            });
        }
    }
    if (state->isStopping) return;
    logLine("ipc reader loop ended");
    // A core that closes the connection or fails ends the process with code 0, except during the
    // destructor's stop.
    endProcess_(0);
}

// For example, three timings give three tokens in the same order, each carrying its token and
// confidence.
std::vector<IPCMessage::Token> DictationPipeline::tokenList(const tessaro::ASRResult& result) {
    std::vector<IPCMessage::Token> tokens;
    if (!result.tokenTimings) return tokens;
    tokens.reserve(result.tokenTimings->size());
    for (const auto& timing : *result.tokenTimings) tokens.push_back({timing.token, timing.confidence});
    return tokens;
}

// Each call opens a separate connection, so the reader thread's receive on the main core
// connection is never disturbed. A failure to connect, send or receive, or a timeout, throws and
// becomes nothing. An answer of any other message type also counts as no repair.
std::optional<std::string> DictationPipeline::repairBeforeInsert(const std::string& text,
                                                                 const std::vector<IPCMessage::Token>& tokens) {
    try {
        IPCClient connection(AppPaths::coreSocketPath().string(), repairTimeoutSeconds);
        connection.send("repair", IPCMessage::RepairRequest{text, tokens});
        const auto answer = connection.receive();
        const auto* result = answer ? answer->message.as<IPCMessage::RepairResult>() : nullptr;
        if (!result) return std::nullopt;
        // A repair of nothing but white space would throw the user's words away: it counts as none.
        using platform::text::ScalarSet;
        // For example, a repaired value of "  \n" trims to empty and yields nothing, which keeps
        // the raw text.
        if (platform::text::trimmed(result->repaired, ScalarSet::whitespacesAndNewlines).empty()) return std::nullopt;
        return result->repaired;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace morvane
