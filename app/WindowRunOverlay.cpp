/*
 * Implements RunOverlay as a small state machine with no drawing: each show call overwrites one
 * state value, and the queries read that state back. showLearned also keeps the word, which
 * learnedWord returns only while that state lasts. Audio level calls are ignored.
 * makeWindowOverlay returns this implementation as the shared overlay.
 */
#include <memory>

#include "app/RunOverlay.h"

namespace morvane {
namespace {

// Stands in until the overlay window is part of the application.
class PendingWindowOverlay final : public RunOverlay {
public:
    void showIdle() override { state_ = State::idle; }
    void showListening() override { state_ = State::listening; }
    void showFinalizing() override { state_ = State::finalizing; }
    // Error and saved-for-recovery both enter busy, which refuses learned words until a later show
    // call replaces it.
    void showError(const std::string&) override { state_ = State::busy; }
    // An insertion returns to idle, so acceptsLearnedWord is true right after it, as the interface
    // asks.
    void showInserted(int64_t, int64_t) override { state_ = State::idle; }
    void showSavedForRecovery(int64_t) override { state_ = State::busy; }
    void showLearned(const std::string& word) override {
        state_ = State::learned;
        // word_ is kept after the state moves on, but learnedWord hides it outside the learned
        // state.
        word_ = word;
    }
    bool isListening() override { return state_ == State::listening; }
    bool isFinalizing() override { return state_ == State::finalizing; }
    bool acceptsLearnedWord() override { return state_ == State::idle || state_ == State::learned; }
    std::optional<std::string> learnedWord() override {
        return state_ == State::learned ? std::optional<std::string>(word_) : std::nullopt;
    }
    void setAudioLevels(const std::vector<float>&) override {}
    void resetAudioLevels() override {}

private:
    enum class State { idle, listening, finalizing, busy, learned };
    State state_ = State::idle;
    std::string word_;
};

}  // namespace

std::shared_ptr<RunOverlay> makeWindowOverlay() { return std::make_shared<PendingWindowOverlay>(); }

}  // namespace morvane
