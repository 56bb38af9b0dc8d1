#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "speech/Diarizer/DiarizerChunkResult.h"
#include "speech/Diarizer/DiarizerSpeaker.h"
#include "speech/Diarizer/DiarizerTimelineConfig.h"
#include "speech/Diarizer/DiarizerTimelineUpdate.h"

namespace tessaro {

// The speaker timeline a streaming diarizer writes into: it stores per-frame speaker
// probabilities chunk by chunk and turns them into finalized segments (from frames the model will
// not revise) and tentative segments (from the right-context frames the next chunk replaces).
// Frames are absolute model frame indices; prediction arrays are frame-major with
// config().numSpeakers values per frame.
//
// Every operation holds the timeline's lock from start to end and takes a speaker's lock inside
// it; nothing takes the timeline's lock while holding a speaker's. Any thread may call.
class DiarizerTimeline {
public:
    // The binariser's state of one slot between chunks.
    struct SegmentScratch {
        bool speaking = false;    // inside an active run
        bool hasSegment = false;  // a closed segment is pending and may still merge
        // Extent of the pending segment, or of the segment the current run grows.
        int64_t startFrame = std::numeric_limits<int64_t>::min();
        int64_t endFrame = std::numeric_limits<int64_t>::min();
        float activitySum = 0;
        int64_t activeFrameCount = 0;
        int64_t unmergedStartFrame = std::numeric_limits<int64_t>::min();  // padded start of the current run
        float unmergedActivitySum = 0;
        int64_t unmergedActiveFrameCount = 0;

        friend bool operator==(const SegmentScratch&, const SegmentScratch&) = default;
    };

    // The whole state of a timeline, to roll back to or to restore from. Only takeSnapshot()
    // makes one.
    class Snapshot {
    public:
        std::map<int64_t, DiarizerSpeaker::Snapshot> speakers;
        std::vector<float> finalizedPredictions;
        std::vector<float> tentativePredictions;
        int64_t numFinalizedFrames = 0;

    private:
        friend class DiarizerTimeline;
        Snapshot() = default;
        std::vector<SegmentScratch> scratches;
    };

    struct ConfiguredSnapshot {
        DiarizerTimelineConfig config;
        Snapshot snapshot;
    };

    // Reset policies a caller may offer; resets themselves take a flag or a predicate.
    enum class KeptOnReset { nothing, namedSpeakers, allSpeakers, speakersWithoutSegments, speakersWithSegments };

    // An empty timeline. A configuration with fewer than one slot throws DiarizerTimelineError.
    explicit DiarizerTimeline(DiarizerTimelineConfig config);
    // A timeline rebuilt from stored predictions (see rebuild), without speakers kept.
    DiarizerTimeline(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                     DiarizerTimelineConfig config, bool isComplete);
    // The same with every prediction finalized.
    DiarizerTimeline(std::vector<float> allPredictions, DiarizerTimelineConfig config, bool isComplete);
    // A timeline holding the snapshot's predictions and binariser state; when the configuration
    // stores segments, one speaker with a new id per speaker of the snapshot. The snapshot must
    // come from a timeline with the same slot count (else DiarizerTimelineError).
    DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config);
    explicit DiarizerTimeline(const ConfiguredSnapshot& configured);
    DiarizerTimeline(const DiarizerTimeline&) = delete;
    DiarizerTimeline& operator=(const DiarizerTimeline&) = delete;

    const DiarizerTimelineConfig& config() const noexcept { return config_; }
    int64_t speakerCapacity() const noexcept { return config_.numSpeakers; }

    std::vector<float> finalizedPredictions() const;
    std::vector<float> tentativePredictions() const;
    // Every frame finalized so far, trimmed ones included.
    int64_t numFinalizedFrames() const;
    int64_t numTentativeFrames() const;
    int64_t numFrames() const;
    // Seconds.
    float finalizedDuration() const;
    float tentativeDuration() const;
    float duration() const;
    // Slot to speaker; the objects are shared with the timeline.
    std::map<int64_t, std::shared_ptr<DiarizerSpeaker>> speakers() const;
    // Whether any speaker holds a finalized or tentative segment.
    bool hasSegments() const;
    // The stored value at an absolute frame; NaN for a frame not stored as that kind (trimmed, not
    // yet delivered, or of the other kind) and for a slot outside 0 ..< numSpeakers.
    float probability(int64_t speaker, int64_t frame) const;
    float tentativeProbability(int64_t speaker, int64_t frame) const;

    // Appends one model step: finalized frames from the cursor on, then the tentative frames that
    // follow them (replacing the previous step's). Misaligned counts throw DiarizerTimelineError
    // and change nothing.
    DiarizerTimelineUpdate addPredictions(std::vector<float> finalizedPredictions,
                                          std::vector<float> tentativePredictions);
    // The same for a caller-built chunk, whose finalizedFrameCount must match its finalized
    // predictions; its startFrame is only carried into the update.
    DiarizerTimelineUpdate addChunk(DiarizerChunkResult chunk);
    // Makes the tentative frames finalized and moves every speaker's tentative segments to its
    // finalized list.
    void finalize();
    // Replaces every prediction and recomputes every segment from frame 0; finalizes when
    // isComplete. Misaligned counts throw DiarizerTimelineError and change nothing.
    DiarizerTimelineUpdate rebuild(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                                   bool keepingSpeakers, bool isComplete);

    // Clears predictions and binariser state; kept speakers lose their segments but keep their
    // identity, name and slot.
    void reset(bool keepingSpeakers);
    // The same, keeping the speakers the predicate accepts. It runs under the timeline's lock and
    // must not call back into this timeline.
    void resetKeepingSpeakersWhere(const std::function<bool(const DiarizerSpeaker&)>& predicate);
    Snapshot takeSnapshot() const;
    // Restores predictions, cursor and binariser state, and the lists and slots of the snapshot's
    // speakers that still exist (their current names survive when keepingSpeakers). Without
    // keepingSpeakers, speakers added since the snapshot are removed.
    void rollback(const Snapshot& snapshot, bool keepingSpeakers);

    // Names the speaker of a slot (the lowest free one when no index is given), creating it when
    // the slot is empty. Null when segments are not stored, no slot is free or the slot is out of
    // range.
    std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::optional<std::string> name, std::optional<int64_t> index);
    // Puts the given (non-null) speaker in a slot, replacing its occupant. With
    // transferCurrentSegment the segment of the run in progress moves to it; otherwise the slot's
    // open run and pending segment are forgotten. Null under the same conditions as above.
    std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                   std::optional<int64_t> index, bool transferCurrentSegment);
    // Removes and returns a slot's speaker (null when there is none or the slot is out of range);
    // with clearCurrentSegment the slot's open run and pending segment are forgotten too.
    std::shared_ptr<DiarizerSpeaker> removeSpeaker(int64_t index, bool clearCurrentSegment);

private:
    void resetUnlocked(bool keepingSpeakers);
    DiarizerTimelineUpdate addChunkUnlocked(DiarizerChunkResult chunk);
    void finalizeUnlocked();
    DiarizerTimelineUpdate rebuildUnlocked(std::vector<float> finalizedPredictions,
                                           std::vector<float> tentativePredictions, bool keepingSpeakers,
                                           bool isComplete);
    void restoreUnlocked(const Snapshot& snapshot);
    void verifyPredictionCounts(const std::vector<float>& finalized, const std::vector<float>& tentative) const;
    void trimPredictions();
    void updateSegments(std::span<const float> predictions, bool isFinalized, bool addTrailingTentative,
                        std::vector<DiarizerSegment>& emittingFinalizedTo,
                        std::vector<DiarizerSegment>& emittingTentativeTo);
    void emitSegment(int64_t slot, const SegmentScratch& scratch, bool isFinalized,
                     std::vector<DiarizerSegment>& emittedTo);
    bool isSlot(int64_t index) const noexcept { return index >= 0 && index < config_.numSpeakers; }
    std::optional<int64_t> resolveSlotUnlocked(std::optional<int64_t> index) const;

    mutable std::mutex lock_;
    const DiarizerTimelineConfig config_;
    std::map<int64_t, std::shared_ptr<DiarizerSpeaker>> speakers_;
    std::vector<float> finalizedPredictions_;
    std::vector<float> tentativePredictions_;
    int64_t finalizedCursorFrame_ = 0;  // absolute index of the first frame that is not finalized
    std::vector<SegmentScratch> scratches_;
};

}  // namespace tessaro
