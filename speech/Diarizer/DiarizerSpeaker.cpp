/*
 * Keeps one speaker slot's name, index and two segment lists, finalized and tentative, behind a
 * single mutex that every member except the constructors and id() takes. Segments enter through
 * append, which routes by each segment's isFinalized flag, or through the typed appends. They
 * leave through the pop family, and finalize() moves the whole tentative list onto the end of the
 * finalized one. Counts, durations and frame totals are recomputed from the lists on each call. A
 * Snapshot copies everything but the id, so rollback can restore it.
 */
#include "speech/Diarizer/DiarizerSpeaker.h"

#include "platform/system/SecureRandom.h"

namespace tessaro {

namespace {

// Sums duration() over the list, so an empty list gives 0; the callers hold lock_ while it reads.
float speakerSecondsOf(const std::vector<DiarizerSegment>& segments) {
    float seconds = 0;
    for (const DiarizerSegment& segment : segments) seconds += segment.duration();
    return seconds;
}

// Sums length() over the list in an int64_t accumulator; an empty list gives 0.
int64_t speakerFramesOf(const std::vector<DiarizerSegment>& segments) {
    int64_t frames = 0;
    for (const DiarizerSegment& segment : segments) frames += segment.length();
    return frames;
}

// Moves the last segment out and shrinks the list; an empty list yields nullopt instead of calling
// back() on an empty vector.
std::optional<DiarizerSegment> popBack(std::vector<DiarizerSegment>& segments) {
    if (segments.empty()) return std::nullopt;
    DiarizerSegment last = std::move(segments.back());
    segments.pop_back();
    return last;
}

}  // namespace

// An id passed in is kept as given; only an absent one calls makeUuid.
DiarizerSpeaker::DiarizerSpeaker(std::optional<platform::foundation::Uuid> id, int64_t index,
                                 std::optional<std::string> name)
    : id_(id ? *id : platform::system::makeUuid()), name_(std::move(name)), index_(index) {}

// Gets its own id from makeUuid rather than a stored one, since a Snapshot holds no id.
DiarizerSpeaker::DiarizerSpeaker(const Snapshot& snapshot)
    : id_(platform::system::makeUuid()),
      name_(snapshot.name),
      index_(snapshot.index),
      finalizedSegments_(snapshot.finalizedSegments),
      tentativeSegments_(snapshot.tentativeSegments) {}

std::optional<std::string> DiarizerSpeaker::name() const {
    std::lock_guard guard(lock_);
    return name_;
}

int64_t DiarizerSpeaker::index() const {
    std::lock_guard guard(lock_);
    return index_;
}

std::string DiarizerSpeaker::description() const {
    std::lock_guard guard(lock_);
    // With no name and index 3 this gives "Speaker 3"; a set name is returned as is.
    return name_ ? *name_ : "Speaker " + std::to_string(index_);
}

void DiarizerSpeaker::rename(std::optional<std::string> name) {
    std::lock_guard guard(lock_);
    name_ = std::move(name);
}

void DiarizerSpeaker::reassign(int64_t toSlot) {
    std::lock_guard guard(lock_);
    index_ = toSlot;
}

std::vector<DiarizerSegment> DiarizerSpeaker::finalizedSegments() const {
    std::lock_guard guard(lock_);
    return finalizedSegments_;
}

std::vector<DiarizerSegment> DiarizerSpeaker::tentativeSegments() const {
    std::lock_guard guard(lock_);
    return tentativeSegments_;
}

void DiarizerSpeaker::setFinalizedSegments(std::vector<DiarizerSegment> segments) {
    std::lock_guard guard(lock_);
    finalizedSegments_ = std::move(segments);
}

void DiarizerSpeaker::setTentativeSegments(std::vector<DiarizerSegment> segments) {
    std::lock_guard guard(lock_);
    tentativeSegments_ = std::move(segments);
}

bool DiarizerSpeaker::hasSegments() const {
    std::lock_guard guard(lock_);
    return !finalizedSegments_.empty() || !tentativeSegments_.empty();
}

int64_t DiarizerSpeaker::segmentCount() const {
    std::lock_guard guard(lock_);
    return static_cast<int64_t>(finalizedSegments_.size() + tentativeSegments_.size());
}

int64_t DiarizerSpeaker::finalizedSegmentCount() const {
    std::lock_guard guard(lock_);
    return static_cast<int64_t>(finalizedSegments_.size());
}

int64_t DiarizerSpeaker::tentativeSegmentCount() const {
    std::lock_guard guard(lock_);
    return static_cast<int64_t>(tentativeSegments_.size());
}

std::optional<DiarizerSegment> DiarizerSpeaker::lastSegment() const {
    std::lock_guard guard(lock_);
    // Tentative segments are checked first because they describe the tail that follows the
    // finalized ones.
    if (!tentativeSegments_.empty()) return tentativeSegments_.back();
    if (!finalizedSegments_.empty()) return finalizedSegments_.back();
    return std::nullopt;
}

float DiarizerSpeaker::speechDuration() const {
    std::lock_guard guard(lock_);
    // Both lists are summed under one lock, so the total reflects a single moment even while other
    // threads append.
    return speakerSecondsOf(finalizedSegments_) + speakerSecondsOf(tentativeSegments_);
}

float DiarizerSpeaker::finalizedSpeechDuration() const {
    std::lock_guard guard(lock_);
    return speakerSecondsOf(finalizedSegments_);
}

float DiarizerSpeaker::tentativeSpeechDuration() const {
    std::lock_guard guard(lock_);
    return speakerSecondsOf(tentativeSegments_);
}

int64_t DiarizerSpeaker::numSpeechFrames() const {
    std::lock_guard guard(lock_);
    return speakerFramesOf(finalizedSegments_) + speakerFramesOf(tentativeSegments_);
}

int64_t DiarizerSpeaker::numFinalizedSpeechFrames() const {
    std::lock_guard guard(lock_);
    return speakerFramesOf(finalizedSegments_);
}

int64_t DiarizerSpeaker::numTentativeSpeechFrames() const {
    std::lock_guard guard(lock_);
    return speakerFramesOf(tentativeSegments_);
}

void DiarizerSpeaker::append(DiarizerSegment segment) {
    std::lock_guard guard(lock_);
    (segment.isFinalized ? finalizedSegments_ : tentativeSegments_).push_back(std::move(segment));
}

void DiarizerSpeaker::appendFinalized(DiarizerSegment segment) {
    std::lock_guard guard(lock_);
    finalizedSegments_.push_back(std::move(segment));
}

void DiarizerSpeaker::appendTentative(DiarizerSegment segment) {
    std::lock_guard guard(lock_);
    tentativeSegments_.push_back(std::move(segment));
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastTentative() { return popLast(false); }

std::optional<DiarizerSegment> DiarizerSpeaker::popLastFinalized() { return popLast(true); }

std::optional<DiarizerSegment> DiarizerSpeaker::popLast(bool fromFinalized) {
    std::lock_guard guard(lock_);
    return popBack(fromFinalized ? finalizedSegments_ : tentativeSegments_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLast() {
    // Reuses popLastIf with a predicate that accepts anything, so the choice between the two lists
    // lives in one place.
    return popLastIf([](const DiarizerSegment&) { return true; });
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastIf(
    const std::function<bool(const DiarizerSegment&)>& predicate) {
    std::lock_guard guard(lock_);
    // Tentative [c] and finalized [a, b] pops c; an empty tentative list with finalized [a, b]
    // pops b; both empty returns nullopt.
    std::vector<DiarizerSegment>& list = tentativeSegments_.empty() ? finalizedSegments_ : tentativeSegments_;
    // The predicate sees the segment before anything is removed, so when it rejects or throws the
    // list is left as it was.
    if (list.empty() || !predicate(list.back())) return std::nullopt;
    return popBack(list);
}

void DiarizerSpeaker::finalize() {
    std::lock_guard guard(lock_);
    // Move iterators transfer the segments in order: finalized [a, b] and tentative [c, d] become
    // [a, b, c, d].
    finalizedSegments_.insert(finalizedSegments_.end(), std::make_move_iterator(tentativeSegments_.begin()),
                              std::make_move_iterator(tentativeSegments_.end()));
    // The moved-from elements are still in the tentative list and must be removed.
    tentativeSegments_.clear();
}

void DiarizerSpeaker::reset() {
    std::lock_guard guard(lock_);
    finalizedSegments_.clear();
    tentativeSegments_.clear();
}

void DiarizerSpeaker::clearTentative(bool keepingCapacity) {
    std::lock_guard guard(lock_);
    tentativeSegments_.clear();
    // shrink_to_fit is only a request to release the buffer; keeping capacity suits the timeline,
    // which clears every speaker's tentative list on each chunk.
    if (!keepingCapacity) tentativeSegments_.shrink_to_fit();
}

DiarizerSpeaker::Snapshot DiarizerSpeaker::takeSnapshot() const {
    std::lock_guard guard(lock_);
    // The id is not captured; rollback keeps the current id and the Snapshot constructor draws a
    // new one.
    return {name_, index_, finalizedSegments_, tentativeSegments_};
}

void DiarizerSpeaker::rollback(const Snapshot& snapshot, bool keepingName) {
    std::lock_guard guard(lock_);
    index_ = snapshot.index;
    finalizedSegments_ = snapshot.finalizedSegments;
    tentativeSegments_ = snapshot.tentativeSegments;
    // Without keepingName the snapshot's name, absent or not, replaces the current one.
    if (!keepingName) name_ = snapshot.name;
}

}  // namespace tessaro
