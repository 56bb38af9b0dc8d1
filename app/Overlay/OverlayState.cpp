/*
 * Builds overlay states through factories that set only their own kind's payload, and guards each
 * payload accessor. Asking a state for a payload its kind lacks throws std::logic_error, naming
 * the kind and the payload. error and learned share one text field, and inserted and
 * savedForRecovery share the word count. description renders a state for logs.
 */
#include "app/Overlay/OverlayState.h"

#include <stdexcept>
#include <utility>

#include "app/Overlay/LearnedWord.h"
#include "platform/foundation/TextFormat.h"

namespace morvane {

namespace {

const char* overlayKindName(OverlayState::Kind kind) {
    switch (kind) {
        case OverlayState::Kind::inserted: return "inserted";
        case OverlayState::Kind::savedForRecovery: return "savedForRecovery";
        case OverlayState::Kind::error: return "error";
        case OverlayState::Kind::learned: return "learned";
        case OverlayState::Kind::hidden: return "hidden";
        case OverlayState::Kind::idle: return "idle";
        case OverlayState::Kind::listening: return "listening";
        case OverlayState::Kind::finalizing: return "finalizing";
    }
    // Reached only for a value outside the enumeration.
    return "?";
}

[[noreturn]] void throwMissingPayload(OverlayState::Kind kind, const char* payload) {
    throw std::logic_error(std::string("overlay state ") + overlayKindName(kind) + " has no " + payload);
}

}  // namespace

OverlayState OverlayState::inserted(int64_t wordCount, int64_t durationMs) {
    OverlayState state(Kind::inserted);
    state.wordCount_ = wordCount;
    state.durationMs_ = durationMs;
    return state;
}

OverlayState OverlayState::savedForRecovery(int64_t wordCount) {
    OverlayState state(Kind::savedForRecovery);
    state.wordCount_ = wordCount;
    return state;
}

OverlayState OverlayState::error(std::string message) {
    OverlayState state(Kind::error);
    state.text_ = std::move(message);
    return state;
}

OverlayState OverlayState::learned(std::string word) {
    OverlayState state(Kind::learned);
    state.text_ = std::move(word);
    return state;
}

OverlayState OverlayState::hidden() { return OverlayState(Kind::hidden); }
OverlayState OverlayState::idle() { return OverlayState(Kind::idle); }
OverlayState OverlayState::listening() { return OverlayState(Kind::listening); }
OverlayState OverlayState::finalizing() { return OverlayState(Kind::finalizing); }

// Exactly the four kinds that carry a payload count as transient.
bool OverlayState::isTransient() const {
    return kind_ == Kind::inserted || kind_ == Kind::savedForRecovery || kind_ == Kind::error ||
           kind_ == Kind::learned;
}

int64_t OverlayState::wordCount() const {
    // Example: wordCount() on listening() throws "overlay state listening has no word count".
    if (kind_ != Kind::inserted && kind_ != Kind::savedForRecovery) throwMissingPayload(kind_, "word count");
    return wordCount_;
}

int64_t OverlayState::durationMs() const {
    if (kind_ != Kind::inserted) throwMissingPayload(kind_, "duration");
    return durationMs_;
}

const std::string& OverlayState::message() const {
    if (kind_ != Kind::error) throwMissingPayload(kind_, "message");
    return text_;
}

const std::string& OverlayState::word() const {
    if (kind_ != Kind::learned) throwMissingPayload(kind_, "word");
    return text_;
}

std::string OverlayState::description() const {
    const std::string name = overlayKindName(kind_);
    // The payload fields are read directly here because the kind already picks which ones mean
    // something. Example: inserted(12, 3400) gives "inserted(wordCount: 12, durationMs: 3400)".
    switch (kind_) {
        case Kind::inserted:
            return name + "(wordCount: " + std::to_string(wordCount_) + ", durationMs: " +
                   std::to_string(durationMs_) + ")";
        case Kind::savedForRecovery: return name + "(wordCount: " + std::to_string(wordCount_) + ")";
        case Kind::error: return name + "(message: " + platform::foundation::describeQuoted(text_) + ")";
        case Kind::learned:
            // A learned word is cut to its first 200 characters plus an ellipsis, with its byte
            // length added when cut. A very long word therefore never goes whole into a log line.
            return name + "(word: " + platform::foundation::describeQuoted(LearnedWord::shown(text_)) +
                   LearnedWord::cutNote(text_) + ")";
        // hidden, idle, listening and finalizing carry nothing, so only the name is shown.
        default: return name;
    }
}

}  // namespace morvane
