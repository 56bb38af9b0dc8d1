#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Uuid.h"
#include "speech/Diarizer/DiarizerSegment.h"

namespace tessaro {

// One speaker slot of a timeline: a stable identity, an optional name, the slot index and the
// slot's finalized and tentative segments. Every member takes the speaker's own lock, so any
// thread may call it; a timeline takes this lock only while holding its own, never the reverse.
class DiarizerSpeaker {
public:
    struct Snapshot {
        std::optional<std::string> name;
        int64_t index = 0;
        std::vector<DiarizerSegment> finalizedSegments;
        std::vector<DiarizerSegment> tentativeSegments;
    };

    // An absent id draws a new random one.
    DiarizerSpeaker(std::optional<platform::foundation::Uuid> id, int64_t index,
                    std::optional<std::string> name = std::nullopt);
    // A new identity with the snapshot's name, slot and segment lists.
    explicit DiarizerSpeaker(const Snapshot& snapshot);
    DiarizerSpeaker(const DiarizerSpeaker&) = delete;
    DiarizerSpeaker& operator=(const DiarizerSpeaker&) = delete;

    const platform::foundation::Uuid& id() const noexcept { return id_; }
    std::optional<std::string> name() const;
    int64_t index() const;
    // The name if set, else "Speaker " and the slot.
    std::string description() const;
    void rename(std::optional<std::string> name);
    void reassign(int64_t toSlot);

    // Finalized segments in emission order; tentative ones describe the current tail.
    std::vector<DiarizerSegment> finalizedSegments() const;
    std::vector<DiarizerSegment> tentativeSegments() const;
    void setFinalizedSegments(std::vector<DiarizerSegment> segments);
    void setTentativeSegments(std::vector<DiarizerSegment> segments);

    bool hasSegments() const;
    int64_t segmentCount() const;
    int64_t finalizedSegmentCount() const;
    int64_t tentativeSegmentCount() const;
    // The last tentative segment, else the last finalized one.
    std::optional<DiarizerSegment> lastSegment() const;
    // Seconds and frames of speech over both lists, the finalized list and the tentative list.
    float speechDuration() const;
    float finalizedSpeechDuration() const;
    float tentativeSpeechDuration() const;
    int64_t numSpeechFrames() const;
    int64_t numFinalizedSpeechFrames() const;
    int64_t numTentativeSpeechFrames() const;

    // To the list the segment's isFinalized names.
    void append(DiarizerSegment segment);
    void appendFinalized(DiarizerSegment segment);
    void appendTentative(DiarizerSegment segment);

    std::optional<DiarizerSegment> popLastTentative();
    std::optional<DiarizerSegment> popLastFinalized();
    std::optional<DiarizerSegment> popLast(bool fromFinalized);
    // From the tentative list when it has any, else from the finalized list.
    std::optional<DiarizerSegment> popLast();
    // Removes the segment popLast() would remove only when the predicate accepts it. The predicate
    // runs under this speaker's lock and must not call back into it; when it throws, nothing is
    // removed and the error propagates. An empty speaker never calls it.
    std::optional<DiarizerSegment> popLastIf(const std::function<bool(const DiarizerSegment&)>& predicate);

    // Moves the tentative segments, unchanged, to the end of the finalized list.
    void finalize();
    // Empties both lists; identity, name and slot stay.
    void reset();
    void clearTentative(bool keepingCapacity);

    Snapshot takeSnapshot() const;
    // Slot and lists from the snapshot, and the name too unless keepingName; the id stays.
    void rollback(const Snapshot& snapshot, bool keepingName);

private:
    mutable std::mutex lock_;
    const platform::foundation::Uuid id_;
    std::optional<std::string> name_;
    int64_t index_;
    std::vector<DiarizerSegment> finalizedSegments_;
    std::vector<DiarizerSegment> tentativeSegments_;
};

}  // namespace tessaro
