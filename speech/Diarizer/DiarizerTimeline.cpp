/*
 * Turns per-frame speaker probabilities, stored frame-major with numSpeakers values per frame,
 * into per-slot speech segments, keeping finalized predictions (optionally capped by
 * maxStoredFrames) and the latest tentative ones. Each chunk first runs a finalized pass that
 * advances every slot's stored SegmentScratch and emits segments that can no longer merge with
 * later speech. It then moves finalizedCursorFrame_ past those frames and runs a tentative pass on
 * scratch copies that reports provisional segments. With storeSegments, each emitted segment is
 * also appended to the slot's DiarizerSpeaker, created on demand. Public members take lock_, and
 * the Unlocked helpers, updateSegments and emitSegment rely on it being held, with speaker locks
 * taken only inside it.
 */
#include "speech/Diarizer/DiarizerTimeline.h"

#include <limits>
#include <stdexcept>

#include "speech/Diarizer/DiarizerTimelineError.h"

namespace tessaro {

namespace {

// Returned by the probability lookups for out-of-range queries; as a NaN it compares unequal even
// to itself, so callers must test it with isnan.
constexpr float notStored = std::numeric_limits<float>::quiet_NaN();

// Integer division: 12 values over 3 slots is 4 frames; numSpeakers is at least 1 from the
// constructor, and a remainder is dropped wherever verifyPredictionCounts has not rejected it
// first.
int64_t frameCountOf(const std::vector<float>& predictions, int64_t numSpeakers) {
    return static_cast<int64_t>(predictions.size()) / numSpeakers;
}

// The current run joins the segment it grows, which now ends at endFrame.
void closeRun(DiarizerTimeline::SegmentScratch& scratch, int64_t endFrame) {
    // With pending sums 2.0 over 4 frames and a run of 1.5 over 3, the segment becomes 3.5 over 7
    // frames; startFrame is untouched.
    scratch.activeFrameCount += scratch.unmergedActiveFrameCount;
    scratch.activitySum += scratch.unmergedActivitySum;
    scratch.endFrame = endFrame;
}

// After the pending segment was emitted.
void forgetPending(DiarizerTimeline::SegmentScratch& scratch) {
    // Only the sums and the flag are cleared; startFrame is set again when the next run starts.
    scratch.activitySum = 0;
    scratch.activeFrameCount = 0;
    scratch.hasSegment = false;
}

}  // namespace

DiarizerTimeline::DiarizerTimeline(DiarizerTimelineConfig config) : config_(std::move(config)) {
    // Every prediction count is divided by the slot count.
    if (config_.numSpeakers < 1) throw DiarizerTimelineError::invalidSpeakerCount(config_.numSpeakers);
    scratches_.assign(static_cast<size_t>(config_.numSpeakers), SegmentScratch{});
}

DiarizerTimeline::DiarizerTimeline(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                                   DiarizerTimelineConfig config, bool isComplete)
    : DiarizerTimeline(std::move(config)) {
    // The delegated constructor has run, so the lock is taken here because rebuildUnlocked expects
    // its caller to hold it; speakers start empty.
    std::lock_guard guard(lock_);
    rebuildUnlocked(std::move(finalizedPredictions), std::move(tentativePredictions), false, isComplete);
}

DiarizerTimeline::DiarizerTimeline(std::vector<float> allPredictions, DiarizerTimelineConfig config, bool isComplete)
    : DiarizerTimeline(std::move(allPredictions), {}, std::move(config), isComplete) {}

DiarizerTimeline::DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config)
    : DiarizerTimeline(std::move(config)) {
    std::lock_guard guard(lock_);
    // restoreUnlocked checks the slot count and alignment before anything is copied, throwing on a
    // mismatch.
    restoreUnlocked(snapshot);
    if (!config_.storeSegments) return;
    // Each speaker is rebuilt from its snapshot and so gets a new id; without storeSegments the
    // speaker snapshots are ignored.
    for (const auto& [slot, speaker] : snapshot.speakers) speakers_[slot] = std::make_shared<DiarizerSpeaker>(speaker);
}

DiarizerTimeline::DiarizerTimeline(const ConfiguredSnapshot& configured)
    : DiarizerTimeline(configured.snapshot, configured.config) {}

std::vector<float> DiarizerTimeline::finalizedPredictions() const {
    std::lock_guard guard(lock_);
    return finalizedPredictions_;
}

std::vector<float> DiarizerTimeline::tentativePredictions() const {
    std::lock_guard guard(lock_);
    return tentativePredictions_;
}

int64_t DiarizerTimeline::numFinalizedFrames() const {
    std::lock_guard guard(lock_);
    // The cursor counts every frame ever finalized, including frames trimPredictions has since
    // dropped from storage.
    return finalizedCursorFrame_;
}

int64_t DiarizerTimeline::numTentativeFrames() const {
    std::lock_guard guard(lock_);
    return frameCountOf(tentativePredictions_, config_.numSpeakers);
}

int64_t DiarizerTimeline::numFrames() const {
    std::lock_guard guard(lock_);
    return finalizedCursorFrame_ + frameCountOf(tentativePredictions_, config_.numSpeakers);
}

float DiarizerTimeline::finalizedDuration() const {
    // The lock is taken inside numFinalizedFrames, and config_ is written only by the
    // constructors; a frame duration of 0.02 over 500 frames gives 10 seconds.
    return config_.frameDurationSeconds * static_cast<float>(numFinalizedFrames());
}

float DiarizerTimeline::tentativeDuration() const {
    return config_.frameDurationSeconds * static_cast<float>(numTentativeFrames());
}

float DiarizerTimeline::duration() const { return config_.frameDurationSeconds * static_cast<float>(numFrames()); }

std::map<int64_t, std::shared_ptr<DiarizerSpeaker>> DiarizerTimeline::speakers() const {
    std::lock_guard guard(lock_);
    return speakers_;
}

bool DiarizerTimeline::hasSegments() const {
    std::lock_guard guard(lock_);
    for (const auto& [slot, speaker] : speakers_) {
        // Takes each speaker's lock while holding the timeline's, the order stated for
        // DiarizerSpeaker.
        if (speaker->hasSegments()) return true;
    }
    return false;
}

float DiarizerTimeline::probability(int64_t speaker, int64_t frame) const {
    std::lock_guard guard(lock_);
    if (!isSlot(speaker)) return notStored;
    // Stored finalized frames are the newest ones before the cursor: with cursor 100 and 30 stored
    // frames only frames 70 to 99 are answered, and frame 75 of slot 1 with 2 slots reads index 5
    // * 2 + 1 = 11.
    const int64_t firstStoredFrame = finalizedCursorFrame_ - frameCountOf(finalizedPredictions_, config_.numSpeakers);
    if (frame < firstStoredFrame || frame >= finalizedCursorFrame_) return notStored;
    return finalizedPredictions_[static_cast<size_t>((frame - firstStoredFrame) * config_.numSpeakers + speaker)];
}

float DiarizerTimeline::tentativeProbability(int64_t speaker, int64_t frame) const {
    std::lock_guard guard(lock_);
    if (!isSlot(speaker)) return notStored;
    const int64_t tentativeFrames = frameCountOf(tentativePredictions_, config_.numSpeakers);
    // Tentative frames start at the cursor: with cursor 100 and 4 tentative frames only frames 100
    // to 103 are answered.
    if (frame < finalizedCursorFrame_ || frame - finalizedCursorFrame_ >= tentativeFrames) return notStored;
    return tentativePredictions_[static_cast<size_t>((frame - finalizedCursorFrame_) * config_.numSpeakers + speaker)];
}

DiarizerTimelineUpdate DiarizerTimeline::addPredictions(std::vector<float> finalizedPredictions,
                                                        std::vector<float> tentativePredictions) {
    std::lock_guard guard(lock_);
    const int64_t finalizedFrames = frameCountOf(finalizedPredictions, config_.numSpeakers);
    const int64_t tentativeFrames = frameCountOf(tentativePredictions, config_.numSpeakers);
    // Frame counts come from the same division addChunkUnlocked checks against, so misaligned
    // input is caught there by verifyPredictionCounts, not by the count check.
    return addChunkUnlocked(DiarizerChunkResult(finalizedCursorFrame_, std::move(finalizedPredictions), finalizedFrames,
                                                std::move(tentativePredictions), tentativeFrames));
}

DiarizerTimelineUpdate DiarizerTimeline::addChunk(DiarizerChunkResult chunk) {
    std::lock_guard guard(lock_);
    return addChunkUnlocked(std::move(chunk));
}

void DiarizerTimeline::finalize() {
    std::lock_guard guard(lock_);
    finalizeUnlocked();
}

DiarizerTimelineUpdate DiarizerTimeline::rebuild(std::vector<float> finalizedPredictions,
                                                 std::vector<float> tentativePredictions, bool keepingSpeakers,
                                                 bool isComplete) {
    std::lock_guard guard(lock_);
    // Replays the given predictions from frame 0 after a reset, rebuilding every scratch and, with
    // storeSegments, every segment.
    return rebuildUnlocked(std::move(finalizedPredictions), std::move(tentativePredictions), keepingSpeakers,
                           isComplete);
}

void DiarizerTimeline::reset(bool keepingSpeakers) {
    std::lock_guard guard(lock_);
    resetUnlocked(keepingSpeakers);
}

void DiarizerTimeline::resetKeepingSpeakersWhere(const std::function<bool(const DiarizerSpeaker&)>& predicate) {
    std::lock_guard guard(lock_);
    // Ask about every speaker before changing anything, so a predicate that throws changes nothing.
    std::vector<int64_t> droppedSlots;
    for (const auto& [slot, speaker] : speakers_) {
        if (!predicate(*speaker)) droppedSlots.push_back(slot);
    }
    for (int64_t slot : droppedSlots) speakers_.erase(slot);
    // Surviving speakers keep their id, name and slot but lose all segments.
    resetUnlocked(true);
}

DiarizerTimeline::Snapshot DiarizerTimeline::takeSnapshot() const {
    std::lock_guard guard(lock_);
    Snapshot snapshot;
    // Each speaker snapshot is taken under that speaker's lock nested in the timeline's; speaker
    // ids are not captured.
    for (const auto& [slot, speaker] : speakers_) snapshot.speakers.emplace(slot, speaker->takeSnapshot());
    snapshot.finalizedPredictions = finalizedPredictions_;
    snapshot.tentativePredictions = tentativePredictions_;
    snapshot.numFinalizedFrames = finalizedCursorFrame_;
    snapshot.scratches = scratches_;
    return snapshot;
}

void DiarizerTimeline::rollback(const Snapshot& snapshot, bool keepingSpeakers) {
    std::lock_guard guard(lock_);
    // Restores first, so a snapshot of the wrong shape throws before any speaker changes.
    restoreUnlocked(snapshot);
    // Only speakers still present are rolled back, with keepingSpeakers also keeping their names;
    // a slot in the snapshot with no speaker now is not recreated.
    for (const auto& [slot, speakerSnapshot] : snapshot.speakers) {
        if (const auto found = speakers_.find(slot); found != speakers_.end()) {
            found->second->rollback(speakerSnapshot, keepingSpeakers);
        }
    }
    if (keepingSpeakers) return;
    // Without keepingSpeakers, speakers added after the snapshot are dropped; with it they stay,
    // current segments included.
    std::erase_if(speakers_, [&](const auto& entry) { return !snapshot.speakers.contains(entry.first); });
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::optional<std::string> name,
                                                                 std::optional<int64_t> index) {
    std::lock_guard guard(lock_);
    // Returns nullptr when segments are not stored, when an explicit index is not a slot, or when
    // every slot is taken.
    if (!config_.storeSegments) return nullptr;
    const std::optional<int64_t> slot = resolveSlotUnlocked(index);
    if (!slot) return nullptr;
    // operator[] inserts an empty pointer for a new slot, filled just below; an occupied slot's
    // speaker is renamed instead, and a nullopt name clears its name.
    std::shared_ptr<DiarizerSpeaker>& speaker = speakers_[*slot];
    if (speaker) {
        speaker->rename(std::move(name));
    } else {
        speaker = std::make_shared<DiarizerSpeaker>(std::nullopt, *slot, std::move(name));
    }
    return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                                 std::optional<int64_t> index,
                                                                 bool transferCurrentSegment) {
    // Checked before locking, so a null speaker throws without touching the timeline.
    if (!speaker) throw std::invalid_argument("DiarizerTimeline::upsertSpeaker needs a speaker");
    std::lock_guard guard(lock_);
    if (!config_.storeSegments) return nullptr;
    const std::optional<int64_t> slot = resolveSlotUnlocked(index);
    if (!slot) return nullptr;
    SegmentScratch& scratch = scratches_[static_cast<size_t>(*slot)];
    // When transferring, the scratch is kept, so the pending segment and the open run are later
    // emitted to the new speaker, which now owns the slot.
    if (transferCurrentSegment) {
        const auto occupant = speakers_.find(*slot);
        if (scratch.speaking && occupant != speakers_.end()) {
            // The run in progress is the occupant's last segment when it starts inside the run.
            const int64_t runStartFrame = scratch.startFrame;
            // With a scratch startFrame of 40, the occupant's last segment starting at 42 moves
            // and one starting at 10 stays; the predicate runs under the occupant's lock, nested
            // in the timeline's.
            const std::optional<DiarizerSegment> current = occupant->second->popLastIf(
                [runStartFrame](const DiarizerSegment& segment) { return segment.startFrame >= runStartFrame; });
            if (current) speaker->append(*current);
        }
    } else {
        // Without transfer the slot's pending segment and open run are discarded, so the new
        // speaker's segments begin at the next onset.
        scratch = SegmentScratch{};
    }
    // The previous occupant, if any, leaves the map but stays alive for anyone holding it.
    speakers_[*slot] = speaker;
    speaker->reassign(*slot);
    return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::removeSpeaker(int64_t index, bool clearCurrentSegment) {
    std::lock_guard guard(lock_);
    if (!isSlot(index)) return nullptr;
    // Clears the slot's pending state even when no speaker occupies it; without clearing, a later
    // emission on this slot creates a fresh unnamed speaker through emitSegment when storeSegments
    // is set.
    if (clearCurrentSegment) scratches_[static_cast<size_t>(index)] = SegmentScratch{};
    const auto found = speakers_.find(index);
    if (found == speakers_.end()) return nullptr;
    std::shared_ptr<DiarizerSpeaker> removed = std::move(found->second);
    speakers_.erase(found);
    return removed;
}

// Predictions, cursor and every scratch start over; kept speakers keep their objects, ids and
// names but lose their segments.
void DiarizerTimeline::resetUnlocked(bool keepingSpeakers) {
    finalizedPredictions_.clear();
    tentativePredictions_.clear();
    finalizedCursorFrame_ = 0;
    scratches_.assign(static_cast<size_t>(config_.numSpeakers), SegmentScratch{});
    if (!keepingSpeakers) {
        speakers_.clear();
        return;
    }
    for (const auto& [slot, speaker] : speakers_) speaker->reset();
}

DiarizerTimelineUpdate DiarizerTimeline::addChunkUnlocked(DiarizerChunkResult chunk) {
    // Both checks run before anything is stored, so a rejected chunk leaves the timeline
    // unchanged.
    verifyPredictionCounts(chunk.finalizedPredictions, chunk.tentativePredictions);
    // The cursor moves by the stated count while the passes read the predictions: the two must agree.
    const int64_t predictionFrames = frameCountOf(chunk.finalizedPredictions, config_.numSpeakers);
    if (chunk.finalizedFrameCount != predictionFrames) {
        throw DiarizerTimelineError::mismatchedFinalizedFrameCount(chunk.finalizedFrameCount, predictionFrames);
    }

    // maxStoredFrames is an optional: nullopt stores every finalized frame, 0 stores none, and any
    // other value stores and then trims.
    if (config_.maxStoredFrames != 0) {
        finalizedPredictions_.insert(finalizedPredictions_.end(), chunk.finalizedPredictions.begin(),
                                     chunk.finalizedPredictions.end());
        trimPredictions();
    }
    // Each chunk's tentative predictions replace the previous ones rather than extending them.
    tentativePredictions_ = chunk.tentativePredictions;
    // Speakers' tentative segments are cleared because the tentative pass below re-emits the whole
    // tentative tail.
    for (const auto& [slot, speaker] : speakers_) speaker->clearTentative(true);

    std::vector<DiarizerSegment> finalizedSegments;
    std::vector<DiarizerSegment> tentativeSegments;
    // The finalized pass numbers frames from the old cursor, so the cursor moves only afterwards;
    // the tentative pass then starts at the new cursor, right after the finalized frames.
    updateSegments(chunk.finalizedPredictions, true, false, finalizedSegments, tentativeSegments);
    finalizedCursorFrame_ += chunk.finalizedFrameCount;
    updateSegments(chunk.tentativePredictions, false, true, finalizedSegments, tentativeSegments);
    return {std::move(finalizedSegments), std::move(tentativeSegments), std::move(chunk)};
}

void DiarizerTimeline::finalizeUnlocked() {
    // The promoted predictions are appended even when maxStoredFrames is 0; trimPredictions then
    // drops them.
    finalizedPredictions_.insert(finalizedPredictions_.end(), tentativePredictions_.begin(),
                                 tentativePredictions_.end());
    finalizedCursorFrame_ += frameCountOf(tentativePredictions_, config_.numSpeakers);
    tentativePredictions_.clear();
    // Each speaker's tentative segments become finalized as they are; the stored scratches are not
    // advanced over the promoted frames.
    for (const auto& [slot, speaker] : speakers_) speaker->finalize();
    trimPredictions();
}

DiarizerTimelineUpdate DiarizerTimeline::rebuildUnlocked(std::vector<float> finalizedPredictions,
                                                         std::vector<float> tentativePredictions,
                                                         bool keepingSpeakers, bool isComplete) {
    // Checked before the reset, so misaligned input leaves the current state intact.
    verifyPredictionCounts(finalizedPredictions, tentativePredictions);
    resetUnlocked(keepingSpeakers);
    finalizedPredictions_ = finalizedPredictions;
    tentativePredictions_ = tentativePredictions;

    std::vector<DiarizerSegment> finalizedSegments;
    std::vector<DiarizerSegment> tentativeSegments;
    updateSegments(finalizedPredictions, true, false, finalizedSegments, tentativeSegments);
    // After the reset the cursor is 0, so this sets it to the number of finalized frames just
    // processed.
    finalizedCursorFrame_ = frameCountOf(finalizedPredictions, config_.numSpeakers);
    updateSegments(tentativePredictions, false, true, finalizedSegments, tentativeSegments);
    // A complete input promotes the tentative tail, as finalize() does; otherwise only the
    // finalized window is trimmed.
    if (isComplete) {
        finalizeUnlocked();
    } else {
        trimPredictions();
    }

    // Counted before the vectors are moved into the result, since the order in which constructor
    // arguments are evaluated is unspecified.
    const int64_t finalizedFrames = frameCountOf(finalizedPredictions, config_.numSpeakers);
    const int64_t tentativeFrames = frameCountOf(tentativePredictions, config_.numSpeakers);
    return {std::move(finalizedSegments), std::move(tentativeSegments),
            DiarizerChunkResult(0, std::move(finalizedPredictions), finalizedFrames, std::move(tentativePredictions),
                                tentativeFrames)};
}

void DiarizerTimeline::restoreUnlocked(const Snapshot& snapshot) {
    // A snapshot of another slot count would index scratches and predictions out of range.
    if (static_cast<int64_t>(snapshot.scratches.size()) != config_.numSpeakers) {
        throw DiarizerTimelineError::mismatchedSnapshot(static_cast<int64_t>(snapshot.scratches.size()),
                                                        config_.numSpeakers);
    }
    verifyPredictionCounts(snapshot.finalizedPredictions, snapshot.tentativePredictions);
    finalizedPredictions_ = snapshot.finalizedPredictions;
    tentativePredictions_ = snapshot.tentativePredictions;
    finalizedCursorFrame_ = snapshot.numFinalizedFrames;
    scratches_ = snapshot.scratches;
}

std::optional<int64_t> DiarizerTimeline::resolveSlotUnlocked(std::optional<int64_t> index) const {
    // An explicit index is used only if it is a slot, occupied or not; otherwise the lowest free
    // slot is taken, so with slots 0 and 2 of 4 taken this returns 1, and with all taken nullopt.
    if (index) return isSlot(*index) ? index : std::nullopt;
    for (int64_t slot = 0; slot < config_.numSpeakers; ++slot) {
        if (!speakers_.contains(slot)) return slot;
    }
    return std::nullopt;
}

void DiarizerTimeline::verifyPredictionCounts(const std::vector<float>& finalized,
                                              const std::vector<float>& tentative) const {
    const auto finalizedCount = static_cast<int64_t>(finalized.size());
    // With 3 slots, 7 values leave a remainder of 1 and throw; the finalized list is checked
    // first.
    if (finalizedCount % config_.numSpeakers != 0) {
        throw DiarizerTimelineError::misalignedFinalizedPredictions(finalizedCount, config_.numSpeakers);
    }
    const auto tentativeCount = static_cast<int64_t>(tentative.size());
    if (tentativeCount % config_.numSpeakers != 0) {
        throw DiarizerTimelineError::misalignedTentativePredictions(tentativeCount, config_.numSpeakers);
    }
}

void DiarizerTimeline::trimPredictions() {
    // nullopt means unbounded; a bound of zero or below keeps nothing.
    if (!config_.maxStoredFrames) return;
    const int64_t maxStoredFrames = *config_.maxStoredFrames;
    const int64_t storedFrames = frameCountOf(finalizedPredictions_, config_.numSpeakers);
    if (maxStoredFrames <= 0) {
        finalizedPredictions_.clear();
    } else if (storedFrames > maxStoredFrames) {
        // With 2 slots, 10 stored frames and a bound of 6, the first 4 frames, 8 values, are
        // erased; the cursor stays, so the first stored frame moves forward.
        const auto excess = static_cast<ptrdiff_t>((storedFrames - maxStoredFrames) * config_.numSpeakers);
        finalizedPredictions_.erase(finalizedPredictions_.begin(), finalizedPredictions_.begin() + excess);
    }
}

void DiarizerTimeline::updateSegments(std::span<const float> predictions, bool isFinalized, bool addTrailingTentative,
                                      std::vector<DiarizerSegment>& emittingFinalizedTo,
                                      std::vector<DiarizerSegment>& emittingTentativeTo) {
    // An empty finalized batch is skipped, but the tentative pass always runs, so pending segments
    // and open runs are reported even with no new frames.
    if (predictions.empty() && !addTrailingTentative) return;
    const int64_t numSpeakers = config_.numSpeakers;
    const int64_t frameCount = static_cast<int64_t>(predictions.size()) / numSpeakers;
    // One past the batch's last frame, in absolute frame numbers.
    const int64_t batchEndFrame = finalizedCursorFrame_ + frameCount;
    const int64_t onsetPadFrames = config_.onsetPadFrames;
    const int64_t offsetPadFrames = config_.offsetPadFrames;
    // Frames a run must span, pads included, to count as speech.
    const int64_t need = onsetPadFrames + offsetPadFrames + config_.minFramesOn;
    // A pending segment ending before this can no longer merge with a run of a later batch.
    const int64_t horizon = batchEndFrame - config_.minFramesOff - onsetPadFrames - offsetPadFrames;
    const DiarizerActivityFunction activityOf = evaluationFunction(config_.activityType);
    std::vector<DiarizerSegment>& emitted = isFinalized ? emittingFinalizedTo : emittingTentativeTo;

    for (int64_t slot = 0; slot < numSpeakers; ++slot) {
        // A tentative pass works on a copy: only finalized frames move the stored state.
        SegmentScratch scratch = scratches_[static_cast<size_t>(slot)];
        for (int64_t i = 0; i < frameCount; ++i) {
            const int64_t frame = finalizedCursorFrame_ + i;
            // Predictions are frame-major: with 3 slots, frame i of slot 1 is at i * 3 + 1.
            const float p = predictions[static_cast<size_t>(i * numSpeakers + slot)];
            if (!scratch.speaking) {
                if (!(p > config_.onsetThreshold)) continue;  // NaN never starts a run
                // The run's padded start is kept apart from the pending segment's startFrame until
                // the run is accepted, so a too-short run can be dropped.
                scratch.unmergedStartFrame = frame - onsetPadFrames;
                scratch.unmergedActivitySum = activityOf(p);
                scratch.unmergedActiveFrameCount = 1;
                scratch.speaking = true;
                if (!scratch.hasSegment) {
                    scratch.startFrame = scratch.unmergedStartFrame;
                } else if (scratch.endFrame + config_.minFramesOff < scratch.unmergedStartFrame) {
                    emitSegment(slot, scratch, isFinalized, emitted);
                    forgetPending(scratch);
                    scratch.startFrame = scratch.unmergedStartFrame;
                } else {
                    // Merge: the run grows the pending segment, which keeps its extent and sums.
                    scratch.hasSegment = false;
                }
            } else if (p >= config_.offsetThreshold) {
                // Once on, a run stays on while p reaches offsetThreshold, which may sit below
                // onsetThreshold.
                scratch.unmergedActivitySum += activityOf(p);
                scratch.unmergedActiveFrameCount += 1;
            } else {  // offset, NaN included
                // The first frame below offsetThreshold ends the run, and the offset pad is
                // counted from it.
                scratch.speaking = false;
                const int64_t candidateEndFrame = frame + offsetPadFrames;
                // A run starting at 20 with onset pad 2 has unmergedStartFrame 18; with need 10 it
                // must end at 28 or later, so ending at frame 24 with offset pad 3 gives 27 and is
                // dropped.
                if (candidateEndFrame < scratch.unmergedStartFrame + need) {
                    // Too short: dropped, which brings back a pending segment it had merged into.
                    scratch.hasSegment = scratch.startFrame + need <= scratch.endFrame;
                } else {
                    // An accepted run becomes or extends the pending segment, which is emitted
                    // only when a later run is too far away or it falls behind the horizon.
                    closeRun(scratch, candidateEndFrame);
                    scratch.hasSegment = true;
                }
            }
        }

        if (isFinalized) {
            // Only finalized passes emit and forget pending segments for good; a pending segment
            // within the horizon is kept for the next batch to merge into.
            if (scratch.hasSegment && scratch.endFrame < horizon) {
                emitSegment(slot, scratch, true, emitted);
                forgetPending(scratch);
            }
            scratches_[static_cast<size_t>(slot)] = scratch;
            continue;
        }
        // A pending segment is reported as tentative on every tentative pass until a finalized
        // pass emits it.
        if (scratch.hasSegment) emitSegment(slot, scratch, false, emitted);
        if (!scratch.speaking || !addTrailingTentative) continue;
        const int64_t trailingEndFrame = batchEndFrame + offsetPadFrames;
        // Reported only if long enough when counted from startFrame, which for a merged run is the
        // pending segment's start.
        if (trailingEndFrame < scratch.startFrame + need) continue;
        // A merged run still too short on its own is reported with the pending segment's extent.
        if (trailingEndFrame >= scratch.unmergedStartFrame + need) closeRun(scratch, trailingEndFrame);
        // Pending 10 to 30, a run from 35, need 10 and a trailing end of 40: 40 is at least 20, so
        // it is reported; 40 is below 45, so it keeps the extent 10 to 30.
        emitSegment(slot, scratch, false, emitted);
    }
}

void DiarizerTimeline::emitSegment(int64_t slot, const SegmentScratch& scratch, bool isFinalized,
                                   std::vector<DiarizerSegment>& emittedTo) {
    // Mean activity per active frame, so 3.5 over 7 frames gives 0.5; with no active frames it is
    // 0 rather than a division by zero.
    const float activity =
        scratch.activeFrameCount >= 1 ? scratch.activitySum / static_cast<float>(scratch.activeFrameCount) : 0;
    DiarizerSegment segment(slot, scratch.startFrame, scratch.endFrame, isFinalized, config_.frameDurationSeconds,
                            activity);
    if (config_.storeSegments) {
        // A slot emitting with no speaker gets a new unnamed one, with a fresh id and this slot as
        // its index.
        std::shared_ptr<DiarizerSpeaker>& speaker = speakers_[slot];
        if (!speaker) speaker = std::make_shared<DiarizerSpeaker>(std::nullopt, slot);
        // append routes by the segment's isFinalized flag and takes the speaker's lock inside the
        // timeline's; the speaker gets a copy, so the segment can then be moved to the output.
        speaker->append(segment);
    }
    emittedTo.push_back(std::move(segment));
}

}  // namespace tessaro
