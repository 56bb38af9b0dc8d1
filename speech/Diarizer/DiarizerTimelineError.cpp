/*
 * Builds each DiarizerTimelineError case with a readable description and the counts it carries,
 * stored in the order the factory takes them. The two misalignment cases share one sentence
 * template and differ only in the kind word. Cases with fewer than two counts pad the array with
 * zeros. unrepresentableFrameCount carries no counts and names the field instead.
 */
#include "speech/Diarizer/DiarizerTimelineError.h"

#include "platform/foundation/TextFormat.h"

namespace tessaro {

namespace {

// For example, ("finalized", 10, 4) gives "The number of finalized predictions (10) isn't a
// multiple of the speaker count (4)."
std::string misalignedPredictionsText(const char* kind, int64_t predictionCount, int64_t speakerCount) {
    return std::string("The number of ") + kind + " predictions (" + std::to_string(predictionCount) +
           ") isn't a multiple of the speaker count (" + std::to_string(speakerCount) + ").";
}

}  // namespace

DiarizerTimelineError DiarizerTimelineError::misalignedFinalizedPredictions(int64_t predictionCount,
                                                                            int64_t speakerCount) {
    // counts() returns {predictionCount, speakerCount}.
    return {Case::misalignedFinalizedPredictions, misalignedPredictionsText("finalized", predictionCount, speakerCount),
            {predictionCount, speakerCount}};
}

DiarizerTimelineError DiarizerTimelineError::misalignedTentativePredictions(int64_t predictionCount,
                                                                            int64_t speakerCount) {
    return {Case::misalignedTentativePredictions, misalignedPredictionsText("tentative", predictionCount, speakerCount),
            {predictionCount, speakerCount}};
}

DiarizerTimelineError DiarizerTimelineError::mismatchedFinalizedFrameCount(int64_t frameCount,
                                                                           int64_t predictionFrameCount) {
    // counts() returns {frameCount, predictionFrameCount}: the count the chunk states first, then
    // the count its predictions imply.
    return {Case::mismatchedFinalizedFrameCount,
            "The chunk's finalized frame count (" + std::to_string(frameCount) +
                ") doesn't match the number of frames of its finalized predictions (" +
                std::to_string(predictionFrameCount) + ").",
            {frameCount, predictionFrameCount}};
}

DiarizerTimelineError DiarizerTimelineError::invalidSpeakerCount(int64_t numSpeakers) {
    // Only one value applies here, so the second count is 0.
    return {Case::invalidSpeakerCount,
            "The timeline configuration's numSpeakers (" + std::to_string(numSpeakers) + ") must be at least 1.",
            {numSpeakers, 0}};
}

DiarizerTimelineError DiarizerTimelineError::unrepresentableFrameCount(std::string_view field, float seconds,
                                                                       float frameDurationSeconds) {
    using platform::foundation::describe;
    // The field is copied into an owned string, so the error does not depend on the lifetime of
    // the caller's string_view; both counts are zero.
    return {Case::unrepresentableFrameCount,
            std::string(field) + " (" + describe(seconds) + " s at " + describe(frameDurationSeconds) +
                " s per frame) isn't a frame count the timeline can hold.",
            {0, 0},
            std::string(field)};
}

DiarizerTimelineError DiarizerTimelineError::mismatchedSnapshot(int64_t snapshotSlotCount, int64_t numSpeakers) {
    // The snapshot's slot count comes first, then the timeline's.
    return {Case::mismatchedSnapshot,
            "The snapshot holds " + std::to_string(snapshotSlotCount) + " speaker slots but the timeline has " +
                std::to_string(numSpeakers) + ".",
            {snapshotSlotCount, numSpeakers}};
}

}  // namespace tessaro
