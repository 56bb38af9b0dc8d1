#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "speech/ASR/Shared/CommitLayerClock.h"
#include "speech/ASR/Shared/OperationTurns.h"
#include "speech/Shared/AppLogger.h"

namespace tessaro {

struct CommitReason {
    enum class Case { punctuation, debounceTimeout, manualCommit, endOfUtterance };
    Case kind = Case::manualCommit;
    std::string character;  // the mark of a punctuation commit, else empty

    static CommitReason punctuation(std::string mark) { return {Case::punctuation, std::move(mark)}; }
    static CommitReason debounceTimeout() { return {Case::debounceTimeout, {}}; }
    static CommitReason manualCommit() { return {Case::manualCommit, {}}; }
    static CommitReason endOfUtterance() { return {Case::endOfUtterance, {}}; }
    friend bool operator==(const CommitReason&, const CommitReason&) = default;
};

struct CommitLayerUpdate {
    std::string committedText;
    std::string ghostText;
    std::string totalText;  // committed text followed directly by the ghost text
    std::optional<CommitReason> lastCommitReason;  // absent when the update commits nothing by itself
    std::chrono::system_clock::time_point timestamp;
};

// Splits a recognizer's changing partial transcripts into committed text, which only grows, and
// ghost text, the tail the next partial may still change. Commits at the last punctuation mark,
// after the debounce timeout without a new partial (when so configured), at the end of an
// utterance or on request. Operations run one at a time from any thread; the update callback runs
// inside them and must not call back into the layer (such a call throws std::logic_error naming
// it). A pending debounce holds the layer weakly.
class PunctuationCommitLayer : public std::enable_shared_from_this<PunctuationCommitLayer> {
public:
    using UpdateCallback = std::function<void(const CommitLayerUpdate&)>;

    // punctuationMarks holds whole user-perceived characters. debounceTimeoutSeconds must be
    // finite and not negative (std::invalid_argument otherwise). Without a clock the layer uses
    // CommitLayerClock::system().
    static std::shared_ptr<PunctuationCommitLayer> create(double debounceTimeoutSeconds,
                                                          std::set<std::string> punctuationMarks,
                                                          bool commitOnTimeout,
                                                          std::shared_ptr<CommitLayerClock> clock = nullptr);
    ~PunctuationCommitLayer();
    PunctuationCommitLayer(const PunctuationCommitLayer&) = delete;
    PunctuationCommitLayer& operator=(const PunctuationCommitLayer&) = delete;

    CommitLayerUpdate processPartialText(const std::string& text);
    CommitLayerUpdate processEOU();
    CommitLayerUpdate manualCommit();
    void reset();
    void setUpdateCallback(UpdateCallback callback);

private:
    PunctuationCommitLayer(double debounceTimeoutSeconds, std::set<std::string> punctuationMarks,
                           bool commitOnTimeout, std::shared_ptr<CommitLayerClock> clock);

    // Within a turn.
    void cancelDebounceTimer();
    void startDebounceTimer();
    void joinGhostText();
    CommitLayerUpdate makeUpdate(std::optional<CommitReason> reason) const;
    void publish(const CommitLayerUpdate& update) const;
    // `operation` names the public operation for the re-entry error.
    CommitLayerUpdate commitWithReason(CommitReason reason, const char* operation);
    // The timer's commit; nothing when the timer is no longer the current one or the ghost is empty.
    // The token is read within the turn: the scheduler fills it in after the action may have started.
    void commitGhostText(const std::shared_ptr<const CommitLayerClock::Token>& timer, CommitReason reason);

    const std::chrono::nanoseconds debounceTimeout_;
    const std::set<std::string> punctuationMarks_;
    const bool commitOnTimeout_;
    const std::shared_ptr<CommitLayerClock> clock_;

    const AppLogger logger_{"PunctuationCommitLayer"};
    OperationTurns turns_;
    // Owned by the running turn.
    std::string committedText_;
    std::string ghostText_;
    std::optional<CommitLayerClock::Token> debounceTimer_;
    UpdateCallback updateCallback_;
};

}  // namespace tessaro
