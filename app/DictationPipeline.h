#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/IPCClient.h"
#include "app/IPCMessage.h"
#include "platform/audio/AudioSystem.h"
#include "speech/ASR/Parakeet/ASRResult.h"

namespace platform::concurrency {
class NamedThread;
}
namespace platform::system {
class RunLoopSource;
}

namespace morvane {

class AudioCapture;
class OverlayWindow;
class AudioLevelBridge;
class DictationCoordinator;
class PushToTalk;
class RecoveryPasteHotkey;
class Transcriber;
class UndoLearnHotkey;

// Run mode once the core is connected: every long-lived component, the push-to-talk handlers,
// one transcription task per dictation, the finalize step, the reader of the core's messages and
// the two hotkey actions. Made and used on the main thread; lives until the process ends.
class DictationPipeline {
public:
    struct Services {
        std::shared_ptr<IPCClient> core;  // connected; the handshake is still to come
        std::shared_ptr<platform::audio::AudioSystem> audioSystem = platform::audio::audioSystem();
        // Ends the process when the reader loop ends (code 0); runs on the reader thread.
        std::function<void(int code)> endProcess;
    };

    // The reader thread's name and stack.
    static constexpr const char* readerThreadName = "morvane-ipc-reader";
    static constexpr size_t readerStackBytes = 512 * 1024;
    // How long a repair answer is waited for.
    static constexpr double repairTimeoutSeconds = 0.15;

    // Start-up from the handshake on: flags, permissions, overlay, capture, level pump,
    // transcriber, warm-up, key taps, reader thread. Main thread.
    static std::unique_ptr<DictationPipeline> start(Services services);

    // Only for tests: stops the reader without ending the process and waits for every task.
    ~DictationPipeline();
    DictationPipeline(const DictationPipeline&) = delete;
    DictationPipeline& operator=(const DictationPipeline&) = delete;

    bool isLearningEnabled() const;
    bool isRepairEnabled() const;
    // Waits until no transcription, warm-up or undo task runs (tests).
    void waitForBackgroundTasks();
    // The overlay window (tests play its own time-outs with it). Main thread.
    OverlayWindow& overlay();

    // One token entry per token timing of the result, in order; empty without timings.
    static std::vector<IPCMessage::Token> tokenList(const tessaro::ASRResult& result);
    // Asks the core for a repaired text over a connection of its own, waiting at most
    // repairTimeoutSeconds for the answer. Nothing when no repair came, or one of only white space.
    static std::optional<std::string> repairBeforeInsert(const std::string& text,
                                                         const std::vector<IPCMessage::Token>& tokens);

private:
    struct Shared;
    explicit DictationPipeline(Services services);

    void onPress();
    void onRelease();
    void readerLoop();

    std::shared_ptr<Shared> shared_;
    std::function<void(int)> endProcess_;
    std::unique_ptr<AudioCapture> capture_;
    std::unique_ptr<platform::system::RunLoopSource> levelPump_;
    std::unique_ptr<PushToTalk> pushToTalk_;
    std::unique_ptr<RecoveryPasteHotkey> recoveryPaste_;
    std::unique_ptr<UndoLearnHotkey> undoLearn_;
    std::unique_ptr<platform::concurrency::NamedThread> reader_;
};

}  // namespace morvane
