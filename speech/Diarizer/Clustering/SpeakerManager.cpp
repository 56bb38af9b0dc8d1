/*
 * Holds the online diarizer's speaker profiles in a vector plus an id-to-index map. Each incoming
 * embedding is assigned to the nearest profile by cosine distance, or else becomes a new numbered
 * profile. Methods that touch the profiles take mutex_ on entry. find, store, erase,
 * findClosestSpeaker, sortedIds, removeSpeakersWhere, createNewSpeaker, updateExistingSpeaker and
 * resetLocked take no lock and are only called with it held. nextSpeakerId_ and highestSpeakerId_
 * track numeric ids: seeding and reset recompute them and upsert raises them. Pointers from find
 * point into speakers_ and go stale after any append or erase.
 */
#include "speech/Diarizer/Clustering/SpeakerManager.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "platform/foundation/TextFormat.h"
#include "platform/system/SecureRandom.h"
#include "platform/text/Normalization.h"
#include "speech/Diarizer/Clustering/SpeakerEmbeddingMath.h"
#include "speech/Diarizer/Clustering/SpeakerId.h"
#include "speech/Diarizer/Clustering/SpeakerUtilities.h"
#include "speech/Diarizer/Offline/Utils/VDSPOperations.h"

namespace tessaro {

using platform::foundation::describe;
using platform::foundation::Uuid;

namespace {

constexpr float speakerManagerInfinity = std::numeric_limits<float>::infinity();
// Weight of a profile's own main embedding when a close segment refines it.
constexpr float speakerManagerUpdateAlpha = 0.9f;

// The number after v; the counters stay at the largest value instead of wrapping.
int64_t speakerNumberAfter(int64_t v) { return speaker_math::saturatingAdd(v, 1); }

}  // namespace

SpeakerManager::SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                               float minEmbeddingUpdateDuration)
    : speakerThreshold_(speakerThreshold),
      embeddingThreshold_(embeddingThreshold),
      minSpeechDuration_(minSpeechDuration),
      minEmbeddingUpdateDuration_(minEmbeddingUpdateDuration) {}

// One pair of locked accessors serves all four float settings through a pointer to member; for
// example, readSetting(&SpeakerManager::speakerThreshold_) reads that field under mutex_.
float SpeakerManager::readSetting(float SpeakerManager::*setting) const {
    std::lock_guard lock(mutex_);
    return this->*setting;
}

void SpeakerManager::writeSetting(float SpeakerManager::*setting, float value) {
    std::lock_guard lock(mutex_);
    this->*setting = value;
}

float SpeakerManager::speakerThreshold() const { return readSetting(&SpeakerManager::speakerThreshold_); }
float SpeakerManager::embeddingThreshold() const { return readSetting(&SpeakerManager::embeddingThreshold_); }
float SpeakerManager::minSpeechDuration() const { return readSetting(&SpeakerManager::minSpeechDuration_); }
float SpeakerManager::minEmbeddingUpdateDuration() const {
    return readSetting(&SpeakerManager::minEmbeddingUpdateDuration_);
}
void SpeakerManager::setSpeakerThreshold(float value) { writeSetting(&SpeakerManager::speakerThreshold_, value); }
void SpeakerManager::setEmbeddingThreshold(float value) { writeSetting(&SpeakerManager::embeddingThreshold_, value); }
void SpeakerManager::setMinSpeechDuration(float value) { writeSetting(&SpeakerManager::minSpeechDuration_, value); }
void SpeakerManager::setMinEmbeddingUpdateDuration(float value) {
    writeSetting(&SpeakerManager::minEmbeddingUpdateDuration_, value);
}

// Storage ---------------------------------------------------------------------------------------

Speaker* SpeakerManager::find(const std::string& id) {
    const auto found = indexById_.find(id);
    return found == indexById_.end() ? nullptr : &speakers_[found->second];
}

const Speaker* SpeakerManager::find(const std::string& id) const {
    const auto found = indexById_.find(id);
    return found == indexById_.end() ? nullptr : &speakers_[found->second];
}

void SpeakerManager::store(Speaker speaker) {
    // An existing id is replaced in place, keeping its slot and its index entry; only a new id is
    // appended.
    if (Speaker* existing = find(speaker.id())) {
        *existing = std::move(speaker);
        return;
    }
    // The index is recorded before push_back because speaker.id() is read from the object that is
    // about to be moved from.
    indexById_.emplace(speaker.id(), speakers_.size());
    speakers_.push_back(std::move(speaker));
}

bool SpeakerManager::erase(const std::string& id) {
    const auto found = indexById_.find(id);
    if (found == indexById_.end()) return false;
    const size_t index = found->second;
    indexById_.erase(found);
    // Erasing shifts every later profile down one slot, so their index entries are rewritten. For
    // example, removing slot 1 of 4 re-indexes the profiles formerly at 2 and 3 to 1 and 2.
    speakers_.erase(speakers_.begin() + static_cast<std::ptrdiff_t>(index));
    for (size_t i = index; i < speakers_.size(); ++i) indexById_[speakers_[i].id()] = i;
    return true;
}

// Assignment ------------------------------------------------------------------------------------

std::optional<Speaker> SpeakerManager::assignSpeaker(const std::vector<float>& embedding, float speechDuration,
                                                     float /*confidence*/, std::optional<float> speakerThreshold,
                                                     const std::optional<std::string>& newName) {
    std::lock_guard lock(mutex_);
    // A wrong-length input is logged and yields no speaker; no profile is touched.
    if (embedding.size() != embeddingSize) {
        logger_.error("Invalid embedding size: " + std::to_string(embedding.size()));
        return std::nullopt;
    }
    const auto normalized = VDSPOperations::l2Normalize(embedding);
    const float threshold = speakerThreshold.value_or(speakerThreshold_);
    const auto closest = findClosestSpeaker(normalized);
    // Only a distance strictly below the threshold updates the nearest profile. findSpeaker uses
    // <= instead, so a distance exactly equal to the threshold matches there but not here.
    if (closest.id && closest.distance < threshold) {
        updateExistingSpeaker(*closest.id, normalized, speechDuration, closest.distance);
        // The copy is taken after the update, so the caller sees the new duration and embedding.
        return *find(*closest.id);
    }
    // A segment far from every profile (or arriving when there are none, at distance infinity)
    // creates a profile only if it lasts at least minSpeechDuration_. With 1.0 s, for example, a
    // 0.8 s segment returns nothing and changes nothing.
    if (minSpeechDuration_ <= speechDuration) {
        const auto id = createNewSpeaker(normalized, speechDuration, closest.distance, newName, false);
        if (!id) return std::nullopt;
        return *find(*id);
    }
    logger_.debug("Audio segment too short (" + describe(speechDuration) + "s) to create new speaker");
    return std::nullopt;
}

SpeakerManager::SpeakerSearchResult SpeakerManager::findClosestSpeaker(const std::vector<float>& embedding) const {
    // Starting at infinity with no id means an empty database reports no id. Only a strictly
    // smaller distance replaces the best, so on a tie the earlier profile in speakers_ wins.
    SpeakerSearchResult best{std::nullopt, speakerManagerInfinity};
    for (const auto& speaker : speakers_) {
        const float distance = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
        if (distance < best.distance) best = {speaker.id(), distance};
    }
    return best;
}

void SpeakerManager::updateExistingSpeaker(const std::string& speakerId, const std::vector<float>& embedding,
                                           float duration, float distance) {
    Speaker* speaker = find(speakerId);
    if (!speaker) {
        logger_.error("Speaker " + speakerId + " not found in database");
        return;
    }
    // A close match (below embeddingThreshold_) refines the profile through updateMainEmbedding,
    // with alpha 0.9 and a fresh segment id. A farther match that still passed the speaker
    // threshold only adds its duration and touches updatedAt. For example, with thresholds 0.65
    // and 0.45, a distance of 0.5 adds duration only.
    if (distance < embeddingThreshold_) {
        if (!speaker_math::isUsableEmbedding(embedding)) return;
        speaker->updateMainEmbedding(duration, embedding, platform::system::makeUuid(), speakerManagerUpdateAlpha);
        return;
    }
    speaker->duration += duration;
    speaker->updatedAt = std::chrono::system_clock::now();
}

std::optional<std::string> SpeakerManager::createNewSpeaker(const std::vector<float>& embedding, float duration,
                                                            float distanceToClosest,
                                                            const std::optional<std::string>& name, bool isPermanent) {
    const auto normalized = VDSPOperations::l2Normalize(embedding);
    // Profiles kept by seeding or upsert may already hold the next numbers; never replace one.
    int64_t number = nextSpeakerId_;
    while (find(std::to_string(number))) {
        // The probe stops at the int64 maximum rather than incrementing past it, and only then
        // does creation fail.
        if (number == std::numeric_limits<int64_t>::max()) {
            logger_.error("Failed to create new speaker: no free speaker id up to " + std::to_string(number));
            return std::nullopt;
        }
        ++number;
    }
    const std::string id = std::to_string(number);
    // The counter moves past the number actually used. For example, with next at 3 and "3" and "4"
    // taken, the new id is 5 and next becomes 6.
    nextSpeakerId_ = speakerNumberAfter(number);
    highestSpeakerId_ = std::max(highestSpeakerId_, number);

    // The name defaults to "Speaker <id>", such as "Speaker 5"; the Speaker constructor reads the
    // clock for both dates.
    Speaker speaker(id, name.value_or("Speaker " + id), normalized, duration, std::nullopt, std::nullopt, isPermanent);
    // The first embedding also becomes the first history entry, so later recalculations average
    // from it rather than from an empty history.
    speaker.addRawEmbedding(RawEmbedding(platform::system::makeUuid(), normalized, std::chrono::system_clock::now()));
    store(std::move(speaker));
    logger_.info("Created new speaker " + id + " (distance to closest: " + describe(distanceToClosest) + ")");
    // Only the id is returned; the caller looks the profile up again with find.
    return id;
}

SpeakerManager::SpeakerSearchResult SpeakerManager::findSpeaker(const std::vector<float>& embedding,
                                                                std::optional<float> speakerThreshold) const {
    std::lock_guard lock(mutex_);
    const auto closest = findClosestSpeaker(embedding);
    const float threshold = speakerThreshold.value_or(speakerThreshold_);
    if (closest.id && closest.distance <= threshold) return closest;
    // A miss carries infinity as its distance, the same as findClosestSpeaker on an empty
    // database.
    return {std::nullopt, speakerManagerInfinity};
}

std::vector<SpeakerManager::SpeakerMatch> SpeakerManager::findMatchingSpeakers(
    const std::vector<float>& embedding, std::optional<float> speakerThreshold) const {
    std::lock_guard lock(mutex_);
    const float threshold = speakerThreshold.value_or(speakerThreshold_);
    std::vector<SpeakerMatch> matches;
    for (const auto& speaker : speakers_) {
        const float distance = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
        if (distance <= threshold) matches.push_back({speaker.id(), distance});
    }
    // The stable sort keeps database order among profiles at equal distance.
    std::stable_sort(matches.begin(), matches.end(),
                     [](const SpeakerMatch& a, const SpeakerMatch& b) { return a.distance < b.distance; });
    return matches;
}

std::vector<std::string> SpeakerManager::findSpeakers(const SpeakerPredicate& predicate) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& speaker : speakers_) {
        if (predicate(speaker)) ids.push_back(speaker.id());
    }
    return ids;
}

float SpeakerManager::cosineDistance(const std::vector<float>& a, const std::vector<float>& b) const {
    // It takes no lock because it reads only its arguments.
    return SpeakerUtilities::cosineDistance(a, b);
}

// Read accessors --------------------------------------------------------------------------------

int64_t SpeakerManager::speakerCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int64_t>(speakers_.size());
}

std::vector<std::string> SpeakerManager::sortedIds(bool permanentOnly) const {
    std::vector<std::pair<std::string, std::string>> keyed;  // (NFC form, id)
    for (const auto& speaker : speakers_) {
        // Each id is paired with its NFC form, which decides the order; ids that share an NFC form
        // then sort by their own bytes.
        if (!permanentOnly || speaker.isPermanent) keyed.emplace_back(platform::text::nfc(speaker.id()), speaker.id());
    }
    // Byte order of UTF-8 is code-point order.
    std::sort(keyed.begin(), keyed.end());
    std::vector<std::string> ids;
    ids.reserve(keyed.size());
    for (auto& entry : keyed) ids.push_back(std::move(entry.second));
    return ids;
}

std::vector<std::string> SpeakerManager::speakerIds() const {
    std::lock_guard lock(mutex_);
    return sortedIds(false);
}

std::vector<std::string> SpeakerManager::permanentSpeakerIds() const {
    std::lock_guard lock(mutex_);
    return sortedIds(true);
}

// This returns ids, not the name fields, in the same order as speakerIds.
std::vector<std::string> SpeakerManager::getCurrentSpeakerNames() const { return speakerIds(); }

std::map<std::string, Speaker> SpeakerManager::getAllSpeakers() const {
    std::lock_guard lock(mutex_);
    std::map<std::string, Speaker> all;
    // The map orders by raw id bytes, not the NFC order of speakerIds; ids are unique, so emplace
    // never drops one.
    for (const auto& speaker : speakers_) all.emplace(speaker.id(), speaker);
    return all;
}

std::vector<Speaker> SpeakerManager::getSpeakerList() const {
    std::lock_guard lock(mutex_);
    // The whole vector is copied in storage order: creation order, with erased slots closed up.
    return speakers_;
}

std::optional<Speaker> SpeakerManager::getSpeaker(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const Speaker* speaker = find(id);
    return speaker ? std::optional<Speaker>(*speaker) : std::nullopt;
}

bool SpeakerManager::hasSpeaker(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return find(id) != nullptr;
}

// Administration --------------------------------------------------------------------------------

void SpeakerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                                             bool preserveIfPermanent) {
    std::lock_guard lock(mutex_);
    // Reset clears first, keeping permanent profiles when preserveIfPermanent is set. In reset
    // mode, therefore, only those kept profiles can be found below, and they take the overwrite
    // branch.
    if (mode == SpeakerInitializationMode::reset) resetLocked(preserveIfPermanent);
    int64_t highest = 0;
    for (const auto& known : speakers) {
        const std::string& id = known.id();
        // Length is checked per entry; a wrong-length known speaker is skipped without stopping
        // the others.
        if (known.currentEmbedding.size() != embeddingSize) {
            logger_.warning("Skipping speaker " + id +
                            " - invalid embedding size: " + std::to_string(known.currentEmbedding.size()));
            continue;
        }
        if (Speaker* existing = find(id)) {
            const bool isProtected = existing->isPermanent && preserveIfPermanent;
            switch (mode) {
                case SpeakerInitializationMode::skip:
                    logger_.warning("Speaker " + id + " is already initialized. Skipping new speaker.");
                    continue;
                case SpeakerInitializationMode::merge:
                    if (isProtected) {
                        logger_.warning("Failed to merge Speaker " + id + " into Speaker " + existing->id() +
                                        " because the existing speaker is permanent. Skipping");
                        continue;
                    }
                    logger_.warning("Speaker " + id + " is already initialized. Merging with old speaker.");
                    // The known speaker's name is passed as the new name, so the stored profile
                    // takes it; the stored id, createdAt and isPermanent stay.
                    existing->mergeWith(known, known.name);
                    break;
                case SpeakerInitializationMode::overwrite:
                case SpeakerInitializationMode::reset:
                    if (isProtected) {
                        logger_.warning("Failed to overwrite Speaker " + id + " because it is permanent. Skipping");
                        continue;
                    }
                    logger_.warning("Speaker " + id + " is already initialized. Overwriting old speaker.");
                    *existing = known;
                    break;
            }
        } else {
            store(known);
        }
        // Only entries stored, merged or overwritten here count toward highest; the probe loop in
        // createNewSpeaker steps over any other stored profile holding the next number. For
        // example, seeding "2", "7" and "alice" sets highest to 7 and next to 8.
        if (const auto value = numericSpeakerId(id)) highest = std::max(highest, *value);
        logger_.info("Initialized known speaker: " + id + " with " + std::to_string(known.rawEmbeddings.size()) +
                     " raw embeddings");
    }
    // The counters are replaced outright, so a seed list with no numeric ids sets next back to 1.
    highestSpeakerId_ = highest;
    nextSpeakerId_ = speakerNumberAfter(highest);
    logger_.info("Initialized with " + std::to_string(speakers_.size()) +
                 " known speakers, next ID will be: " + std::to_string(nextSpeakerId_));
}

void SpeakerManager::makeSpeakerPermanent(const std::string& id) {
    setPermanence(id, true, "Marking speaker " + id + " as permanent.",
                  "Failed to mark speaker " + id + " as permanent (speaker not found).");
}

void SpeakerManager::revokePermanence(const std::string& id) {
    setPermanence(id, false, "Revoking permanence from speaker " + id + ".",
                  "Failed to revoke permanence from speaker " + id + " (speaker not found).");
}

void SpeakerManager::setPermanence(const std::string& id, bool isPermanent, const std::string& doneMessage,
                                   const std::string& notFoundMessage) {
    std::lock_guard lock(mutex_);
    Speaker* speaker = find(id);
    if (!speaker) {
        logger_.warning(notFoundMessage);
        return;
    }
    logger_.info(doneMessage);
    speaker->isPermanent = isPermanent;
}

void SpeakerManager::mergeSpeaker(const std::string& sourceId, const std::string& destinationId,
                                  const std::optional<std::string>& mergedName, bool stopIfPermanent) {
    std::lock_guard lock(mutex_);
    // Merging a profile into itself would double its duration and then erase it, so identical ids
    // return at once.
    if (sourceId == destinationId) return;
    const Speaker* source = find(sourceId);
    Speaker* destination = find(destinationId);
    if (!source || !destination) return;
    // Only the source's permanence is checked; a permanent destination may still absorb another
    // profile.
    if (stopIfPermanent && source->isPermanent) return;
    destination->mergeWith(*source, mergedName);
    // erase comes last because mergeWith still reads through source, and erasing shifts speakers_
    // under both pointers.
    erase(sourceId);
}

std::vector<SpeakerManager::MergeProposal> SpeakerManager::findMergeablePairs(std::optional<float> speakerThreshold,
                                                                              bool excludeIfBothPermanent) const {
    std::lock_guard lock(mutex_);
    const float threshold = speakerThreshold.value_or(speakerThreshold_);
    std::vector<MergeProposal> proposals;
    for (size_t i = 0; i < speakers_.size(); ++i) {
        for (size_t j = i + 1; j < speakers_.size(); ++j) {
            const Speaker& p = speakers_[i];
            const Speaker& q = speakers_[j];
            if (excludeIfBothPermanent && p.isPermanent && q.isPermanent) {
                logger_.info("findMergeablePairs: Skipping " + p.id() + " and " + q.id() + " as both are permanent");
                continue;
            }
            // Each unordered pair is tested once, since j starts after i, with a strict < against
            // the threshold.
            if (SpeakerUtilities::cosineDistance(p.currentEmbedding, q.currentEmbedding) < threshold) {
                // When q is permanent the pair is listed as (p, q), otherwise as (q, p), so a
                // permanent q is never listed first.
                proposals.push_back(q.isPermanent ? MergeProposal{p.id(), q.id()} : MergeProposal{q.id(), p.id()});
            }
        }
    }
    return proposals;
}

void SpeakerManager::removeSpeaker(const std::string& id, bool keepIfPermanent) {
    std::lock_guard lock(mutex_);
    const Speaker* speaker = find(id);
    // A missing id skips this check and falls through to the not-found branch below.
    if (keepIfPermanent && speaker && speaker->isPermanent) {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker is permanent)");
        return;
    }
    if (!erase(id)) {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker not found)");
        return;
    }
    logger_.info("Removing speaker: " + id);
}

void SpeakerManager::removeSpeakersWhere(const SpeakerPredicate& predicate, bool keepIfPermanent, const char* reason) {
    // Ids are collected first and erased afterwards, because erasing while iterating speakers_
    // would shift elements under the loop.
    std::vector<std::string> doomed;
    for (const auto& speaker : speakers_) {
        if (predicate(speaker) && !(keepIfPermanent && speaker.isPermanent)) doomed.push_back(speaker.id());
    }
    for (const auto& id : doomed) {
        erase(id);
        logger_.info("Removing speaker " + id + reason);
    }
}

void SpeakerManager::removeSpeakersInactive(TimePoint since, bool keepIfPermanent) {
    std::lock_guard lock(mutex_);
    // A profile updated exactly at since is kept, because the comparison is strict.
    removeSpeakersWhere([since](const Speaker& speaker) { return speaker.updatedAt < since; }, keepIfPermanent,
                        " due to inactivity");
}

void SpeakerManager::removeSpeakersInactive(double forSeconds, bool keepIfPermanent) {
    // Kept inside the clock's range, so an absurd interval reaches back to the earliest instant.
    using Ticks = std::chrono::system_clock::duration;
    // The interval is limited to a quarter of the tick range so that subtracting it from now stays
    // representable. For example, 3600 puts the cutoff one hour ago. A negative value puts the
    // cutoff in the future, and NaN becomes 0, a cutoff of now.
    const double limit = std::chrono::duration<double>(Ticks::max()).count() / 4;
    const double seconds = std::isnan(forSeconds) ? 0 : std::clamp(forSeconds, -limit, limit);
    removeSpeakersInactive(
        std::chrono::system_clock::now() - std::chrono::duration_cast<Ticks>(std::chrono::duration<double>(seconds)),
        keepIfPermanent);
}

void SpeakerManager::removeSpeakers(const SpeakerPredicate& predicate, bool keepIfPermanent) {
    std::lock_guard lock(mutex_);
    removeSpeakersWhere(predicate, keepIfPermanent, " based on predicate");
}

void SpeakerManager::upsertSpeaker(const Speaker& speaker) {
    upsertSpeaker(speaker.id(), speaker.name, speaker.currentEmbedding, speaker.duration, speaker.rawEmbeddings,
                  speaker.updateCount, speaker.createdAt, speaker.updatedAt, speaker.isPermanent);
}

void SpeakerManager::upsertSpeaker(const std::string& id, const std::optional<std::string>& name,
                                   const std::vector<float>& currentEmbedding, float duration,
                                   const std::vector<RawEmbedding>& rawEmbeddings, int64_t updateCount,
                                   std::optional<TimePoint> createdAt, std::optional<TimePoint> updatedAt,
                                   bool isPermanent) {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::system_clock::now();
    if (Speaker* existing = find(id)) {
        // The existing branch stores the embedding as given, without normalizing, while a new
        // profile below goes through the normalizing Speaker constructor.
        existing->currentEmbedding = currentEmbedding;
        existing->duration = duration;
        existing->rawEmbeddings = rawEmbeddings;
        existing->updateCount = updateCount;
        existing->updatedAt = updatedAt.value_or(now);
        if (name) existing->name = *name;
        // Permanence can only be raised here, never cleared, and an existing profile's createdAt
        // is never changed.
        if (isPermanent) existing->isPermanent = true;
        logger_.info("Updated existing speaker: " + id);
        return;
    }
    // The name defaults to the id itself here, unlike "Speaker <id>" in createNewSpeaker.
    Speaker speaker(id, name.value_or(id), currentEmbedding, duration, createdAt.value_or(now), updatedAt.value_or(now),
                    isPermanent);
    speaker.rawEmbeddings = rawEmbeddings;
    speaker.updateCount = updateCount;
    store(std::move(speaker));
    // A numeric id raises the counters but never lowers them. For example, upserting "12" while
    // next is 5 gives next 13, while upserting "3" leaves it at 5.
    if (const auto value = numericSpeakerId(id)) {
        highestSpeakerId_ = std::max(highestSpeakerId_, *value);
        nextSpeakerId_ = std::max(nextSpeakerId_, speakerNumberAfter(*value));
    }
    logger_.info("Inserted new speaker: " + id);
}

void SpeakerManager::reset(bool keepIfPermanent) {
    std::lock_guard lock(mutex_);
    resetLocked(keepIfPermanent);
}

void SpeakerManager::resetLocked(bool keepIfPermanent) {
    if (keepIfPermanent) {
        std::vector<Speaker> kept;
        // Permanent profiles are moved out, then the vector and index are rebuilt through store,
        // so every index matches its new slot.
        for (auto& speaker : speakers_) {
            if (speaker.isPermanent) kept.push_back(std::move(speaker));
        }
        speakers_.clear();
        indexById_.clear();
        int64_t highest = 0;
        for (auto& speaker : kept) {
            // The counters restart from the highest numeric id among the kept profiles; for
            // example, kept "4" and "bob" give next 5.
            if (const auto value = numericSpeakerId(speaker.id())) highest = std::max(highest, *value);
            store(std::move(speaker));
        }
        highestSpeakerId_ = highest;
        nextSpeakerId_ = speakerNumberAfter(highest);
    } else {
        speakers_.clear();
        indexById_.clear();
        nextSpeakerId_ = 1;
        highestSpeakerId_ = 0;
    }
    logger_.info("Speaker database reset");
}

void SpeakerManager::resetPermanentFlags() {
    std::lock_guard lock(mutex_);
    for (auto& speaker : speakers_) speaker.isPermanent = false;
}

bool SpeakerManager::reassignSegment(const Uuid& segmentId, const std::string& fromId, const std::string& toId) {
    std::lock_guard lock(mutex_);
    Speaker* source = find(fromId);
    Speaker* destination = find(toId);
    if (!source || !destination) {
        logger_.warning("One or both speakers not found: from=" + fromId + ", to=" + toId);
        return false;
    }
    auto& history = source->rawEmbeddings;
    const auto found = std::find_if(history.begin(), history.end(),
                                    [&](const RawEmbedding& entry) { return entry.segmentId() == segmentId; });
    if (found == history.end()) {
        logger_.warning("Segment " + segmentId.uuidString() + " not found in speaker " + fromId);
        return false;
    }
    // Taken out before it is appended, so a move within one history leaves a single copy at its end.
    RawEmbedding entry = *found;
    history.erase(found);
    // The entry is appended to the destination's history; neither profile's main embedding or
    // duration is recalculated here.
    destination->rawEmbeddings.push_back(std::move(entry));
    logger_.info("Reassigned segment " + segmentId.uuidString() + " from " + fromId + " to " + toId);
    return true;
}

SpeakerManager::GlobalSpeakerStats SpeakerManager::getGlobalSpeakerStats() const {
    std::lock_guard lock(mutex_);
    // An empty database returns zeros before the averaging below, which would otherwise divide by
    // zero.
    if (speakers_.empty()) return {0, 0, 0, 0};
    float totalDuration = 0;
    int64_t totalUpdates = 0;
    int64_t withHistory = 0;
    for (const auto& speaker : speakers_) {
        totalDuration += speaker.duration;
        totalUpdates = speaker_math::saturatingAdd(totalUpdates, speaker.updateCount);
        if (!speaker.rawEmbeddings.empty()) ++withHistory;
    }
    const auto count = static_cast<int64_t>(speakers_.size());
    // The figure is updates per speaker divided by 10, capped at 1 on return. For example, 3
    // speakers with 12 updates give 0.4, while 45 updates log 1.5 and return 1.0.
    const float average = static_cast<float>(totalUpdates) / static_cast<float>(count) / 10.0f;
    logger_.info("Global stats - Speakers: " + std::to_string(count) +
                 ", Duration: " + platform::foundation::formatC("%.1f", static_cast<double>(totalDuration)) +
                 "s, Avg confidence: " + platform::foundation::formatC("%.2f", static_cast<double>(average)) +
                 ", With history: " + std::to_string(withHistory));
    return {count, totalDuration, std::min(average, 1.0f), withHistory};
}

}  // namespace tessaro
