/*
 * Stateless helpers for speaker clustering: cosine distance, embedding quality checks, blending
 * and averaging of embeddings, the assign-or-update decision, closest-profile search, checked
 * profile creation, and bounded edits of a profile's raw-embedding history. Inputs arrive as const
 * references, and results come back as new values: copied histories, optionals or result structs.
 * Failures are logged under "SpeakerUtilities" and reported as nullopt, +infinity or a failure
 * result. updateSpeakerWithSegment chains the duration and quality checks, addRawEmbedding and
 * updateEmbedding. createSpeaker runs everything through validateSpeakerCreation.
 */
#include "speech/Diarizer/Clustering/SpeakerUtilities.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/dsp/VectorMath.h"
#include "platform/foundation/TextFormat.h"
#include "speech/Diarizer/Clustering/SpeakerEmbeddingMath.h"
#include "speech/Diarizer/Offline/Utils/VDSPOperations.h"
#include "speech/Shared/AppLogger.h"

namespace tessaro {

using platform::foundation::describe;
using platform::foundation::Uuid;

namespace {

// Function-local static, built on first use and shared by every helper in the file.
const AppLogger& speakerUtilitiesLogger() {
    static const AppLogger logger("SpeakerUtilities");
    return logger;
}

// Returned as the distance for invalid or zero-magnitude input, so such a pair never wins a strict
// "less than" comparison. findClosestSpeaker also starts its search from it.
constexpr float speakerUtilitiesInfinity = std::numeric_limits<float>::infinity();
// The history capacity of a profile update.
constexpr int64_t speakerUpdateCapacity = 50;

}  // namespace

const SpeakerUtilities::AssignmentConfig& SpeakerUtilities::AssignmentConfig::macOS() {
    static const AssignmentConfig config{0.65f, 0.45f, 4.0f, 1.0f};
    return config;
}

// Differs from the macOS preset only in its first value.
const SpeakerUtilities::AssignmentConfig& SpeakerUtilities::AssignmentConfig::iOS() {
    static const AssignmentConfig config{0.55f, 0.45f, 4.0f, 1.0f};
    return config;
}

// Always returns the macOS preset, whatever platform the code runs on.
const SpeakerUtilities::AssignmentConfig& SpeakerUtilities::AssignmentConfig::current() { return macOS(); }

// The default name reads this->id because the parameter id has already been moved into the member.
// This only works while id is declared before name in the struct.
SpeakerUtilities::SpeakerCreationParams::SpeakerCreationParams(std::string id, std::optional<std::string> name,
                                                               float duration, std::vector<float> embedding,
                                                               TimePoint createdAt, TimePoint updatedAt)
    : id(std::move(id)),
      name(name ? std::move(*name) : "Speaker " + this->id),
      duration(duration),
      embedding(std::move(embedding)),
      createdAt(createdAt),
      updatedAt(updatedAt) {}

SpeakerUtilities::SpeakerCreationResult SpeakerUtilities::SpeakerCreationResult::success(SpeakerCreationParams params) {
    return {Case::success, std::move(params), {}};
}

SpeakerUtilities::SpeakerCreationResult SpeakerUtilities::SpeakerCreationResult::failure(std::string reason) {
    return {Case::failure, std::nullopt, std::move(reason)};
}

// Distance is 1 minus cosine similarity, so it lies in [0, 2]. Example: (1,0) against (0,1) gives
// dot 0, both unit, distance 1. (2,0) against (1,0) gives squares 4 and 1, similarity 2/(2·1)=1,
// distance 0.
float SpeakerUtilities::cosineDistance(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.empty() || a.size() != b.size()) {
        speakerUtilitiesLogger().error("Invalid embeddings: a.count=" + std::to_string(a.size()) +
                                       ", b.count=" + std::to_string(b.size()));
        return speakerUtilitiesInfinity;
    }
    const float dot = platform::dsp::dot(a.data(), b.data(), a.size());
    const float squaresA = speaker_math::sumOfSquares(a);
    const float squaresB = speaker_math::sumOfSquares(b);
    // Written as !(x > 0) so that a NaN sum is rejected as well.
    if (!(squaresA > 0) || !(squaresB > 0)) {
        speakerUtilitiesLogger().warning("Zero magnitude embedding detected");
        return speakerUtilitiesInfinity;
    }
    // Vectors already unit length skip the division.
    const bool bothUnit = std::fabs(squaresA - 1) <= 0.001f && std::fabs(squaresB - 1) <= 0.001f;
    const float similarity = bothUnit ? dot : dot / (std::sqrt(squaresA) * std::sqrt(squaresB));
    // Rounding can push similarity outside [-1, 1]. Below that range the result is pinned to 2,
    // and above it min clamps the result to 0.
    if (similarity <= -1) return 2;
    return 1 - std::min(similarity, 1.0f);
}

// A NaN entry makes the norm NaN, so it fails here as low magnitude. An infinite entry gives an
// infinite norm that passes this check and is caught by the isfinite test below.
bool SpeakerUtilities::validateEmbedding(const std::vector<float>& embedding, float minMagnitude) {
    if (embedding.empty()) {
        speakerUtilitiesLogger().error("Empty embedding");
        return false;
    }
    const float norm = std::sqrt(speaker_math::sumOfSquares(embedding));
    if (!(norm > minMagnitude)) {
        speakerUtilitiesLogger().warning("Low magnitude embedding: " + describe(norm));
        return false;
    }
    if (std::any_of(embedding.begin(), embedding.end(), [](float value) { return !std::isfinite(value); })) {
        speakerUtilitiesLogger().error("Embedding contains NaN or Inf");
        return false;
    }
    return true;
}

// Only newEmbedding gets the full quality check; current just has to be non-empty and of equal
// length. Both inputs are normalized before blending, and the blend is normalized again, so the
// result is unit length.
std::optional<std::vector<float>> SpeakerUtilities::updateEmbedding(const std::vector<float>& current,
                                                                    const std::vector<float>& newEmbedding,
                                                                    float alpha) {
    if (current.empty() || current.size() != newEmbedding.size() || !validateEmbedding(newEmbedding, 0.1f)) {
        speakerUtilitiesLogger().error("Invalid embeddings for update");
        return std::nullopt;
    }
    return VDSPOperations::l2Normalize(
        speaker_math::blend(VDSPOperations::l2Normalize(current), VDSPOperations::l2Normalize(newEmbedding), alpha));
}

std::optional<std::vector<float>> SpeakerUtilities::averageEmbeddings(
    const std::vector<std::vector<float>>& embeddings) {
    // Collects pointers so that normalizedMean can read the vectors without copying them.
    std::vector<const std::vector<float>*> pointers;
    pointers.reserve(embeddings.size());
    for (const auto& embedding : embeddings) pointers.push_back(&embedding);
    return speaker_math::normalizedMean(pointers);
}

SpeakerUtilities::AssignmentDecision SpeakerUtilities::shouldAssignSpeaker(float distance, float duration,
                                                                           const AssignmentConfig& config) {
    const float confidence = 1 - distance;
    // A very close match joins whatever its duration.
    if (distance < 0.2f) {
        return {true, duration >= config.minSpeakerDuration, confidence, "Very high confidence match"};
    }
    // Outside the very-close band, assignment needs both the distance bound and
    // minSegmentDuration. Updating additionally needs minSpeakerDuration and maxDistanceForUpdate.
    if (distance < config.maxDistanceForAssignment && duration >= config.minSegmentDuration) {
        const bool shouldUpdate = duration >= config.minSpeakerDuration && distance <= config.maxDistanceForUpdate;
        return {true, shouldUpdate, confidence, "Sufficient confidence and duration"};
    }
    // The reason string names the check that failed; distance is tested first.
    return {false, false, confidence,
            distance < config.maxDistanceForAssignment ? "Duration too short" : "Distance too far"};
}

// Strict "<" keeps the first of equally distant candidates. Empty or all-invalid candidates yield
// no speaker and +infinity. The winner is returned as a copy.
SpeakerUtilities::ClosestSpeaker SpeakerUtilities::findClosestSpeaker(const std::vector<float>& embedding,
                                                                      const std::vector<Speaker>& candidates) {
    const Speaker* best = nullptr;
    float bestDistance = speakerUtilitiesInfinity;
    for (const auto& candidate : candidates) {
        const float distance = cosineDistance(embedding, candidate.currentEmbedding);
        if (distance < bestDistance) {
            best = &candidate;
            bestDistance = distance;
        }
    }
    return {best ? std::optional<Speaker>(*best) : std::nullopt, bestDistance};
}

// !(duration >= min) also rejects a NaN duration. On success the stored embedding is unit length,
// and createdAt equals updatedAt.
SpeakerUtilities::SpeakerCreationResult SpeakerUtilities::validateSpeakerCreation(
    const std::string& id, const std::optional<std::string>& name, float duration, const std::vector<float>& embedding,
    const AssignmentConfig& config) {
    if (!(duration >= config.minSpeakerDuration)) {
        return SpeakerCreationResult::failure("Duration " + describe(duration) + " < minimum " +
                                              describe(config.minSpeakerDuration));
    }
    if (!validateEmbedding(embedding, 0.1f)) {
        return SpeakerCreationResult::failure("Invalid embedding: failed quality checks");
    }
    const auto now = std::chrono::system_clock::now();
    return SpeakerCreationResult::success(
        SpeakerCreationParams(id, name, duration, VDSPOperations::l2Normalize(embedding), now, now));
}

// The failure reason is logged here, and the caller only sees nullopt.
std::optional<Speaker> SpeakerUtilities::createSpeaker(const std::string& id, const std::optional<std::string>& name,
                                                       float duration, const std::vector<float>& embedding,
                                                       const AssignmentConfig& config) {
    auto result = validateSpeakerCreation(id, name, duration, embedding, config);
    if (result.kind == SpeakerCreationResult::Case::failure) {
        speakerUtilitiesLogger().error("Failed to create speaker: " + result.reason);
        return std::nullopt;
    }
    const auto& params = *result.params;
    return Speaker(params.id, params.name, params.embedding, params.duration, params.createdAt, params.updatedAt,
                   false);
}

// Quality is checked before capacity. When the history is full, the oldest (front) entry is
// dropped. Example: 50 entries with capacity 50 lose their first entry and gain the new one,
// staying at 50.
std::optional<SpeakerUtilities::HistoryAddition> SpeakerUtilities::addRawEmbedding(
    const std::vector<RawEmbedding>& history, const Uuid& segmentId, const std::vector<float>& embedding,
    RawEmbedding::TimePoint timestamp, int64_t maxCapacity) {
    if (!validateEmbedding(embedding, 0.1f)) {
        speakerUtilitiesLogger().warning("Invalid embedding for segment " + segmentId.uuidString());
        return std::nullopt;
    }
    // Below one entry there is no room for the new one.
    if (maxCapacity < 1) return std::nullopt;
    HistoryAddition addition{history, false};
    if (static_cast<int64_t>(addition.updated.size()) >= maxCapacity) addition.updated.erase(addition.updated.begin());
    addition.updated.emplace_back(segmentId, VDSPOperations::l2Normalize(embedding), timestamp);
    // Asks for recalculation once the history holds three or more entries after the addition.
    addition.shouldRecalculate = addition.updated.size() >= 3;
    return addition;
}

// Removes only the first entry with a matching segment. With no match, the history comes back
// unchanged with nothing removed. Removing the last remaining entry leaves shouldRecalculate
// false.
SpeakerUtilities::HistoryRemoval SpeakerUtilities::removeRawEmbedding(const std::vector<RawEmbedding>& history,
                                                                      const Uuid& segmentId) {
    HistoryRemoval removal{history, std::nullopt, false};
    const auto found = std::find_if(removal.updated.begin(), removal.updated.end(),
                                    [&](const RawEmbedding& entry) { return entry.segmentId() == segmentId; });
    if (found == removal.updated.end()) return removal;
    removal.removed = *found;
    removal.updated.erase(found);
    removal.shouldRecalculate = !removal.updated.empty();
    return removal;
}

std::optional<SpeakerUtilities::SpeakerUpdateResult> SpeakerUtilities::updateSpeakerWithSegment(
    const std::vector<float>& currentMainEmbedding, const std::vector<RawEmbedding>& currentRawEmbeddings,
    float currentDuration, float segmentDuration, const std::vector<float>& segmentEmbedding, const Uuid& segmentId,
    float alpha, float minSegmentDuration) {
    // Both checks run before any history or embedding work, so a short or poor segment leaves the
    // profile's values untouched.
    if (!(segmentDuration >= minSegmentDuration)) return std::nullopt;
    if (!validateEmbedding(segmentEmbedding, 0.1f)) return std::nullopt;
    // Normalized once here, and the same vector feeds both the history entry and the blend.
    const auto normalized = VDSPOperations::l2Normalize(segmentEmbedding);
    auto addition = addRawEmbedding(currentRawEmbeddings, segmentId, normalized, std::chrono::system_clock::now(),
                                    speakerUpdateCapacity);
    if (!addition) return std::nullopt;
    // updateEmbedding may return nullopt, for example for an empty or differently sized main
    // embedding. The history and summed duration are still returned in that case.
    return SpeakerUpdateResult{updateEmbedding(currentMainEmbedding, normalized, alpha), std::move(addition->updated),
                               currentDuration + segmentDuration, addition->shouldRecalculate};
}

// Durations are simply added. combineHistories bounds the merged history by maxCapacity, and the
// new main embedding is the normalized mean of that merged history.
SpeakerUtilities::HistoryMerge SpeakerUtilities::mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw,
                                                               float speaker1Duration,
                                                               const std::vector<RawEmbedding>& speaker2Raw,
                                                               float speaker2Duration, int64_t maxCapacity) {
    HistoryMerge merge{speaker_math::combineHistories(speaker1Raw, speaker2Raw, maxCapacity),
                       speaker1Duration + speaker2Duration, std::nullopt};
    merge.newMainEmbedding = speaker_math::normalizedMean(merge.mergedRaw);
    return merge;
}

}  // namespace tessaro
