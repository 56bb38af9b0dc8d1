/*
 * Turns changing partial transcripts into committed text plus a ghost tail. Each operation takes a
 * turn of turns_, updates committedText_ and ghostText_, and publishes the resulting update to the
 * callback inside that turn. A partial with a punctuation mark commits through its last mark. One
 * without a mark replaces the ghost and schedules a debounce action on the clock. That action
 * later commits the ghost through commitGhostText, unless a newer operation cancelled or replaced
 * its timer.
 */
#include "speech/ASR/Shared/PunctuationCommitLayer.h"

#include <cmath>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "platform/text/CharacterProperties.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Utf8.h"

namespace tessaro {

namespace {

// A user-perceived character is white space when its first scalar is (a CR LF pair, for one).
bool isWhiteSpaceCharacter(std::string_view character) {
    size_t position = 0;
    // Decodes only the first scalar, from offset 0; an empty character never counts as white
    // space.
    return !character.empty() && platform::text::isWhiteSpace(platform::text::nextScalar(character, position));
}

std::chrono::nanoseconds debounceDuration(double seconds) {
    // 9.2e18 ns stays under the int64 maximum, so the cast below cannot overflow; 0.5 s becomes
    // 500,000,000 ns, while NaN, infinities and negatives are refused.
    if (!std::isfinite(seconds) || seconds < 0 || seconds * 1e9 > 9.2e18) {
        throw std::invalid_argument("The debounce timeout must be finite and not negative");
    }
    return std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
}

}  // namespace

std::shared_ptr<PunctuationCommitLayer> PunctuationCommitLayer::create(double debounceTimeoutSeconds,
                                                                       std::set<std::string> punctuationMarks,
                                                                       bool commitOnTimeout,
                                                                       std::shared_ptr<CommitLayerClock> clock) {
    // Construction goes only through a shared_ptr, which startDebounceTimer needs for
    // weak_from_this().
    return std::shared_ptr<PunctuationCommitLayer>(new PunctuationCommitLayer(
        debounceTimeoutSeconds, std::move(punctuationMarks), commitOnTimeout,
        clock ? std::move(clock) : CommitLayerClock::system()));
}

PunctuationCommitLayer::PunctuationCommitLayer(double debounceTimeoutSeconds, std::set<std::string> punctuationMarks,
                                               bool commitOnTimeout, std::shared_ptr<CommitLayerClock> clock)
    : debounceTimeout_(debounceDuration(debounceTimeoutSeconds)),
      punctuationMarks_(std::move(punctuationMarks)),
      commitOnTimeout_(commitOnTimeout),
      clock_(std::move(clock)) {}

PunctuationCommitLayer::~PunctuationCommitLayer() {
    if (debounceTimer_) clock_->cancel(*debounceTimer_);
}

CommitLayerUpdate PunctuationCommitLayer::processPartialText(const std::string& text) {
    const OperationTurns::Turn turn(turns_, "PunctuationCommitLayer::processPartialText()");
    // Every new partial ends the previous debounce, so a timeout fires only after a quiet spell
    // with no partial.
    cancelDebounceTimer();
    const std::vector<std::string_view> characters = platform::text::graphemeClusters(text);
    size_t markIndex = characters.size();
    // Scans backwards so the last mark wins; marks are matched against whole grapheme clusters.
    for (size_t i = characters.size(); i-- > 0;) {
        if (punctuationMarks_.count(std::string(characters[i])) != 0) {
            markIndex = i;
            break;
        }
    }
    std::optional<CommitReason> reason;
    if (markIndex < characters.size()) {
        // end moves past the white space right after the mark, so that run joins the committed
        // part instead of starting the ghost.
        size_t end = markIndex + 1;
        while (end < characters.size() && isWhiteSpaceCharacter(characters[end])) ++end;
        // Maps a cluster index to its byte offset in text; the index one past the last cluster
        // maps to text.size().
        const auto offsetOf = [&](size_t index) {
            return index < characters.size() ? static_cast<size_t>(characters[index].data() - text.data()) : text.size();
        };
        const size_t markEnd = offsetOf(markIndex + 1);
        const size_t runEnd = offsetOf(end);
        committedText_ += text.substr(0, markEnd);
        // With mark ".", "Hi there. how" commits "Hi there." plus " " and leaves the ghost "how";
        // "Hi." has no white space after it, so a single space is added and the ghost is empty.
        committedText_ += runEnd > markEnd ? text.substr(markEnd, runEnd - markEnd) : std::string(" ");
        ghostText_ = text.substr(runEnd);
        reason = CommitReason::punctuation(std::string(characters[markIndex]));
    } else {
        ghostText_ = text;
        // Without a mark the whole partial replaces the ghost rather than adding to it, and the
        // debounce starts again.
        startDebounceTimer();
    }
    const CommitLayerUpdate update = makeUpdate(std::move(reason));
    publish(update);
    return update;
}

CommitLayerUpdate PunctuationCommitLayer::processEOU() {
    return commitWithReason(CommitReason::endOfUtterance(), "PunctuationCommitLayer::processEOU()");
}

CommitLayerUpdate PunctuationCommitLayer::manualCommit() {
    return commitWithReason(CommitReason::manualCommit(), "PunctuationCommitLayer::manualCommit()");
}

CommitLayerUpdate PunctuationCommitLayer::commitWithReason(CommitReason reason, const char* operation) {
    const OperationTurns::Turn turn(turns_, operation);
    cancelDebounceTimer();
    // The update is published even when the ghost was empty, still carrying this reason.
    joinGhostText();
    const CommitLayerUpdate update = makeUpdate(std::move(reason));
    publish(update);
    return update;
}

void PunctuationCommitLayer::reset() {
    const OperationTurns::Turn turn(turns_, "PunctuationCommitLayer::reset()");
    cancelDebounceTimer();
    committedText_.clear();
    ghostText_.clear();
    publish(makeUpdate(std::nullopt));
}

void PunctuationCommitLayer::setUpdateCallback(UpdateCallback callback) {
    const OperationTurns::Turn turn(turns_, "PunctuationCommitLayer::setUpdateCallback()");
    updateCallback_ = std::move(callback);
}

void PunctuationCommitLayer::cancelDebounceTimer() {
    if (debounceTimer_) clock_->cancel(*debounceTimer_);
    // Cleared even after cancelling, so an action that had already started finds a mismatch in
    // commitGhostText and does nothing.
    debounceTimer_.reset();
}

void PunctuationCommitLayer::startDebounceTimer() {
    cancelDebounceTimer();
    const std::weak_ptr<PunctuationCommitLayer> weakLayer = weak_from_this();
    // Copied so the action needs no layer to decide; when false a timer is still scheduled, but
    // its action returns at once.
    const bool commitOnTimeout = commitOnTimeout_;
    // The token is known only after scheduling; the action reads it through this cell.
    auto token = std::make_shared<CommitLayerClock::Token>(0);
    *token = clock_->schedule(debounceTimeout_, [weakLayer, commitOnTimeout, token] {
        if (!commitOnTimeout) return;
        const auto layer = weakLayer.lock();
        if (!layer) return;
        // Nothing may escape onto the clock's thread, not even a failing update callback.
        try {
            layer->commitGhostText(token, CommitReason::debounceTimeout());
        } catch (const std::exception& error) {
            layer->logger_.error(std::string("Debounce commit failed: ") + error.what());
        }
    });
    // Stored within this turn; the action's commitGhostText must wait for the turn, so by the time
    // it reads the cell both hold the scheduled token.
    debounceTimer_ = *token;
}

void PunctuationCommitLayer::commitGhostText(const std::shared_ptr<const CommitLayerClock::Token>& timer,
                                             CommitReason reason) {
    const OperationTurns::Turn turn(turns_, "PunctuationCommitLayer's debounce commit");
    if (debounceTimer_ != *timer) return;  // cancelled or replaced after the action started
    debounceTimer_.reset();
    // An empty partial still starts a timer; its timeout publishes nothing.
    if (ghostText_.empty()) return;
    joinGhostText();
    publish(makeUpdate(std::move(reason)));
}

void PunctuationCommitLayer::joinGhostText() {
    if (ghostText_.empty()) return;
    if (!committedText_.empty()) {
        const std::vector<std::string_view> characters = platform::text::graphemeClusters(committedText_);
        // Adds one separating space unless the committed text already ends in white space: after a
        // punctuation commit "Hi. " joins "so" as "Hi. so", while "Hi" joins "so" as "Hi so".
        if (!isWhiteSpaceCharacter(characters.back())) committedText_ += ' ';
    }
    committedText_ += ghostText_;
    ghostText_.clear();
}

CommitLayerUpdate PunctuationCommitLayer::makeUpdate(std::optional<CommitReason> reason) const {
    return {committedText_, ghostText_, committedText_ + ghostText_, std::move(reason),
            std::chrono::system_clock::now()};
}

void PunctuationCommitLayer::publish(const CommitLayerUpdate& update) const {
    if (updateCallback_) updateCallback_(update);
}

}  // namespace tessaro
