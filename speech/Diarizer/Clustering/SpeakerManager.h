#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/foundation/Uuid.h"
#include "speech/Diarizer/Clustering/Speaker.h"
#include "speech/Diarizer/Clustering/SpeakerInitializationMode.h"
#include "speech/Shared/AppLogger.h"

namespace tessaro {

// The online diarizer's speaker database: assigns each embedding of one speaker's stretch of
// speech to the closest known profile or creates a new one numbered "1", "2", …, and lets a caller
// seed, upsert, merge, remove, protect, reassign and summarize profiles. Distances are cosine
// distances (SpeakerUtilities::cosineDistance). Logs under the category "SpeakerManager".
//
// Every operation takes the database's one lock for its whole run, so each is atomic; any thread
// may call. Values handed out are copies. Profiles are walked in insertion order (a profile stored
// in place of another keeps that one's place).
class SpeakerManager {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    // Runs under the database's lock, once per profile: it must not call back into the database.
    using SpeakerPredicate = std::function<bool(const Speaker&)>;

    static constexpr size_t embeddingSize = 256;

    struct SpeakerSearchResult {
        std::optional<std::string> id;
        float distance;
    };

    struct SpeakerMatch {
        std::string id;
        float distance;
    };

    struct MergeProposal {
        std::string speakerToMerge;  // folded into the destination
        std::string destination;
    };

    struct GlobalSpeakerStats {
        int64_t totalSpeakers;
        float totalDuration;      // seconds
        float averageConfidence;  // mean update count / 10, at most 1
        int64_t speakersWithHistory;
    };

    SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                   float minEmbeddingUpdateDuration);

    // Settings; no value is checked, a change applies from the next operation.
    float speakerThreshold() const;
    float embeddingThreshold() const;
    float minSpeechDuration() const;
    // Stored only; no operation consults it.
    float minEmbeddingUpdateDuration() const;
    void setSpeakerThreshold(float value);
    void setEmbeddingThreshold(float value);
    void setMinSpeechDuration(float value);
    void setMinEmbeddingUpdateDuration(float value);

    // Assigns a 256-value embedding to the closest profile below the threshold (the override or
    // the stored one), updating it, or else creates a profile when speechDuration reaches
    // minSpeechDuration, named newName or "Speaker <id>". Returns a copy of that profile; nothing
    // for another length, too short a segment or no free id. confidence takes no part.
    std::optional<Speaker> assignSpeaker(const std::vector<float>& embedding, float speechDuration, float confidence,
                                         std::optional<float> speakerThreshold = std::nullopt,
                                         const std::optional<std::string>& newName = std::nullopt);
    // The closest profile when its distance is at most the threshold, else (nothing, +infinity).
    SpeakerSearchResult findSpeaker(const std::vector<float>& embedding,
                                    std::optional<float> speakerThreshold = std::nullopt) const;
    // Every profile at most the threshold away, nearest first; ties keep the walking order.
    std::vector<SpeakerMatch> findMatchingSpeakers(const std::vector<float>& embedding,
                                                   std::optional<float> speakerThreshold = std::nullopt) const;
    // Ids of the profiles the predicate accepts, in walking order.
    std::vector<std::string> findSpeakers(const SpeakerPredicate& predicate) const;
    float cosineDistance(const std::vector<float>& a, const std::vector<float>& b) const;

    int64_t speakerCount() const;
    // Sorted by the ids' NFC form in code-point order, then by their own code points.
    std::vector<std::string> speakerIds() const;
    std::vector<std::string> permanentSpeakerIds() const;
    std::map<std::string, Speaker> getAllSpeakers() const;
    std::vector<Speaker> getSpeakerList() const;
    std::optional<Speaker> getSpeaker(const std::string& id) const;
    bool hasSpeaker(const std::string& id) const;

    // Stores each known speaker of 256 values exactly as given, handling a stored id as the mode
    // says; the next created id follows the largest numeric id accepted in this call.
    void initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                                 bool preserveIfPermanent);
    void makeSpeakerPermanent(const std::string& id);
    void revokePermanence(const std::string& id);
    // Folds the source into the destination and removes the source; silently nothing when the ids
    // are equal or not stored, or when stopIfPermanent protects a permanent source.
    void mergeSpeaker(const std::string& sourceId, const std::string& destinationId,
                      const std::optional<std::string>& mergedName = std::nullopt, bool stopIfPermanent = true);
    // One proposal per pair closer than the threshold, in walking order; a permanent profile is
    // always the destination. Nothing is merged.
    std::vector<MergeProposal> findMergeablePairs(std::optional<float> speakerThreshold = std::nullopt,
                                                  bool excludeIfBothPermanent = true) const;
    void removeSpeaker(const std::string& id, bool keepIfPermanent = true);
    // Removes the profiles last updated strictly before the instant.
    void removeSpeakersInactive(TimePoint since, bool keepIfPermanent = true);
    void removeSpeakersInactive(double forSeconds, bool keepIfPermanent = true);
    void removeSpeakers(const SpeakerPredicate& predicate, bool keepIfPermanent = true);
    void upsertSpeaker(const Speaker& speaker);
    // Inserts a profile (embedding made unit length, history and count as given) or updates the
    // stored one field by field (embedding as given; a false isPermanent keeps the flag; an absent
    // name keeps the name; id and createdAt stay).
    void upsertSpeaker(const std::string& id, const std::optional<std::string>& name,
                       const std::vector<float>& currentEmbedding, float duration,
                       const std::vector<RawEmbedding>& rawEmbeddings, int64_t updateCount,
                       std::optional<TimePoint> createdAt, std::optional<TimePoint> updatedAt, bool isPermanent);
    void reset(bool keepIfPermanent = false);
    void resetPermanentFlags();
    // Moves the first history entry of the segment from one profile to the end of the other's
    // history (to the end of the same history when the ids are equal); nothing else changes.
    bool reassignSegment(const platform::foundation::Uuid& segmentId, const std::string& fromId,
                         const std::string& toId);
    // The stored ids (not the names), sorted like speakerIds().
    std::vector<std::string> getCurrentSpeakerNames() const;
    GlobalSpeakerStats getGlobalSpeakerStats() const;

private:
    // Called with mutex_ held, unless said otherwise.
    Speaker* find(const std::string& id);
    const Speaker* find(const std::string& id) const;
    void store(Speaker speaker);
    bool erase(const std::string& id);
    SpeakerSearchResult findClosestSpeaker(const std::vector<float>& embedding) const;
    void updateExistingSpeaker(const std::string& speakerId, const std::vector<float>& embedding, float duration,
                               float distance);
    std::optional<std::string> createNewSpeaker(const std::vector<float>& embedding, float duration,
                                                float distanceToClosest, const std::optional<std::string>& name,
                                                bool isPermanent);
    // These take the lock themselves.
    float readSetting(float SpeakerManager::*setting) const;
    void writeSetting(float SpeakerManager::*setting, float value);
    void setPermanence(const std::string& id, bool isPermanent, const std::string& doneMessage,
                       const std::string& notFoundMessage);
    void removeSpeakersWhere(const SpeakerPredicate& predicate, bool keepIfPermanent, const char* reason);
    void resetLocked(bool keepIfPermanent);
    std::vector<std::string> sortedIds(bool permanentOnly) const;

    AppLogger logger_{"SpeakerManager"};
    mutable std::mutex mutex_;
    std::vector<Speaker> speakers_;  // in insertion order
    std::unordered_map<std::string, size_t> indexById_;
    int64_t nextSpeakerId_ = 1;
    int64_t highestSpeakerId_ = 0;
    float speakerThreshold_;
    float embeddingThreshold_;
    float minSpeechDuration_;
    float minEmbeddingUpdateDuration_;
};

}  // namespace tessaro
