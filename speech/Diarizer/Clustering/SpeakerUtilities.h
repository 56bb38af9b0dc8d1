#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Uuid.h"
#include "speech/Diarizer/Clustering/Speaker.h"

namespace tessaro {

// Stateless operations on speaker embeddings and profiles: cosine distance, quality checks,
// blending and averaging, the assignment rule, closest-speaker search, validated creation and
// non-mutating history maintenance. Arguments are never changed; results are new values. Logs
// under the category "SpeakerUtilities". Any thread may call.
class SpeakerUtilities {
public:
    SpeakerUtilities() = delete;

    struct AssignmentConfig {
        float maxDistanceForAssignment;  // a segment joins a speaker only below this distance
        float maxDistanceForUpdate;      // a joined segment refines the profile only at or below it
        float minSpeakerDuration;        // seconds, for creating a speaker and refining a profile
        float minSegmentDuration;        // seconds, for joining a speaker by the ordinary rule

        static const AssignmentConfig& macOS();  // 0.65, 0.45, 4.0, 1.0
        static const AssignmentConfig& iOS();    // 0.55, 0.45, 4.0, 1.0
        // The desktop preset, macOS().
        static const AssignmentConfig& current();
    };

    struct AssignmentDecision {
        bool shouldAssign;
        bool shouldUpdate;
        float confidence;  // 1 − distance
        std::string reason;
    };

    struct SpeakerCreationParams {
        using TimePoint = std::chrono::system_clock::time_point;
        // An absent name becomes "Speaker <id>".
        SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration,
                              std::vector<float> embedding, TimePoint createdAt, TimePoint updatedAt);

        std::string id;
        std::string name;
        float duration;
        std::vector<float> embedding;
        TimePoint createdAt;
        TimePoint updatedAt;
    };

    // success carries the parameters, failure the reason.
    struct SpeakerCreationResult {
        enum class Case { success, failure };
        static SpeakerCreationResult success(SpeakerCreationParams params);
        static SpeakerCreationResult failure(std::string reason);

        Case kind;
        std::optional<SpeakerCreationParams> params;
        std::string reason;
    };

    struct SpeakerUpdateResult {
        std::optional<std::vector<float>> updatedMainEmbedding;
        std::vector<RawEmbedding> updatedRawEmbeddings;
        float updatedDuration;
        bool shouldRecalculate;
    };

    struct ClosestSpeaker {
        std::optional<Speaker> speaker;
        float distance;
    };

    struct HistoryAddition {
        std::vector<RawEmbedding> updated;
        bool shouldRecalculate;  // the history now holds three or more entries
    };

    struct HistoryRemoval {
        std::vector<RawEmbedding> updated;
        std::optional<RawEmbedding> removed;
        bool shouldRecalculate;  // an entry was removed and some remain
    };

    struct HistoryMerge {
        std::vector<RawEmbedding> mergedRaw;
        float mergedDuration;
        std::optional<std::vector<float>> newMainEmbedding;
    };

    // In [0, 2]; +infinity (with a log line) for an empty vector, different lengths or a zero one.
    static float cosineDistance(const std::vector<float>& a, const std::vector<float>& b);
    // Non-empty, norm strictly above minMagnitude, every value finite.
    static bool validateEmbedding(const std::vector<float>& embedding, float minMagnitude);
    // The unit-length blend alpha × current + (1 − alpha) × new of both made unit length; nothing
    // when current is empty, the lengths differ or new fails validation at 0.1.
    static std::optional<std::vector<float>> updateEmbedding(const std::vector<float>& current,
                                                             const std::vector<float>& newEmbedding, float alpha);
    // The unit-length mean of the embeddings as long as the first one; nothing for none or an
    // empty first one.
    static std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings);
    static AssignmentDecision shouldAssignSpeaker(float distance, float duration, const AssignmentConfig& config);
    // The first candidate at the smallest distance; (nothing, +infinity) when none is comparable.
    static ClosestSpeaker findClosestSpeaker(const std::vector<float>& embedding,
                                             const std::vector<Speaker>& candidates);
    // Consults only config.minSpeakerDuration.
    static SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                                         float duration, const std::vector<float>& embedding,
                                                         const AssignmentConfig& config);
    static std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name,
                                                float duration, const std::vector<float>& embedding,
                                                const AssignmentConfig& config);
    // Appends the unit-length embedding, dropping the first entry when the history holds
    // maxCapacity or more. Nothing for an embedding that fails validation or a capacity below 1.
    static std::optional<HistoryAddition> addRawEmbedding(const std::vector<RawEmbedding>& history,
                                                          const platform::foundation::Uuid& segmentId,
                                                          const std::vector<float>& embedding,
                                                          RawEmbedding::TimePoint timestamp, int64_t maxCapacity);
    static HistoryRemoval removeRawEmbedding(const std::vector<RawEmbedding>& history,
                                             const platform::foundation::Uuid& segmentId);
    // One profile update as a function: the segment appended (capacity 50) and blended into the
    // given main embedding. Nothing for a segment shorter than minSegmentDuration or an embedding
    // that fails validation.
    static std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(
        const std::vector<float>& currentMainEmbedding, const std::vector<RawEmbedding>& currentRawEmbeddings,
        float currentDuration, float segmentDuration, const std::vector<float>& segmentEmbedding,
        const platform::foundation::Uuid& segmentId, float alpha, float minSegmentDuration);
    // Both histories, the newest maxCapacity of them (newest first) when they hold more; a
    // negative capacity keeps none.
    static HistoryMerge mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                                      const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                                      int64_t maxCapacity);
};

}  // namespace tessaro
