/*
 * Keeps a voice profile as a unit-length main embedding plus a history of per-segment embeddings,
 * and writes and reads both as JSON. Each change to the history (add, remove, merge) ends in
 * recalculateMainEmbedding, so the main embedding follows the history's normalized mean;
 * updateMainEmbedding then blends the new segment in on top. Constructors that take raw vectors
 * normalize them, while the AsStored constructors used by the JSON readers keep decoded values
 * untouched. Times are written as fractional seconds and floats widen to double, and decoding
 * checks both for range before narrowing.
 */
#include "speech/Diarizer/Clustering/Speaker.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "platform/foundation/Json.h"
#include "platform/system/SecureRandom.h"
#include "speech/Diarizer/Clustering/SendableSpeaker.h"
#include "speech/Diarizer/Clustering/SpeakerEmbeddingMath.h"
#include "speech/Diarizer/Offline/Utils/VDSPOperations.h"

namespace tessaro {

using platform::foundation::decodeRequired;
using platform::foundation::DecodingError;
using platform::foundation::Json;
using platform::foundation::Uuid;

namespace {

std::vector<double> speakerProfileFloats(const std::vector<float>& values) {
    std::vector<double> numbers;
    numbers.reserve(values.size());
    for (float value : values) numbers.push_back(platform::foundation::jsonNumber(value));
    return numbers;
}

// A number that does not fit a float is a corrupt value, not an infinity.
float speakerProfileFloat(double value, const char* key) {
    // Infinity and NaN fail isfinite and reach the cast unchanged. Only a finite double beyond
    // float range, such as 1e39, is rejected, because converting it to float would be undefined.
    if (std::isfinite(value) && std::fabs(value) > FLT_MAX) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, key);
    }
    return static_cast<float>(value);
}

std::vector<float> decodeSpeakerProfileFloats(const Json& json, const char* key) {
    const auto values = decodeRequired<std::vector<double>>(json, key);
    std::vector<float> floats;
    floats.reserve(values.size());
    for (double value : values) floats.push_back(speakerProfileFloat(value, key));
    return floats;
}

double speakerProfileSeconds(std::chrono::system_clock::time_point time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// Seconds since the Unix epoch; beyond the clock's range (about ±292 years) the value is corrupt.
std::chrono::system_clock::time_point decodeSpeakerProfileTime(const Json& json, const char* key) {
    const double seconds = decodeRequired<double>(json, key);
    using Ticks = std::chrono::system_clock::duration;
    // The 0.999 margin stops a value just under the tick limit from rounding up past it in
    // round<Ticks>, which would overflow the duration.
    const double limit = std::chrono::duration<double>(Ticks::max()).count() * 0.999;
    if (!std::isfinite(seconds) || std::fabs(seconds) > limit) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, key);
    }
    return std::chrono::system_clock::time_point(std::chrono::round<Ticks>(std::chrono::duration<double>(seconds)));
}

// The written forms, keys in their fixed order where the JSON value keeps an order.
template <typename JsonValue>
void writeRawEmbedding(JsonValue& json, const RawEmbedding& entry) {
    // Assigning a fresh object first discards anything the target held, so the keys written below
    // are the only ones.
    json = JsonValue::object();
    json["segmentId"] = entry.segmentId().uuidString();
    json["embedding"] = speakerProfileFloats(entry.embedding());
    json["timestamp"] = speakerProfileSeconds(entry.timestamp());
}

template <typename JsonValue>
void writeSpeaker(JsonValue& json, const Speaker& speaker) {
    json = JsonValue::object();
    json["id"] = speaker.id();
    json["name"] = speaker.name;
    json["currentEmbedding"] = speakerProfileFloats(speaker.currentEmbedding);
    json["duration"] = platform::foundation::jsonNumber(speaker.duration);
    json["createdAt"] = speakerProfileSeconds(speaker.createdAt);
    json["updatedAt"] = speakerProfileSeconds(speaker.updatedAt);
    json["updateCount"] = speaker.updateCount;
    json["rawEmbeddings"] = speaker.rawEmbeddings;
    json["isPermanent"] = speaker.isPermanent;
}

}  // namespace

RawEmbedding::RawEmbedding(Uuid segmentId, const std::vector<float>& embedding, TimePoint timestamp)
    : RawEmbedding(AsStored{}, segmentId, VDSPOperations::l2Normalize(embedding), timestamp) {}

RawEmbedding::RawEmbedding(AsStored, Uuid segmentId, std::vector<float> embedding, TimePoint timestamp)
    : segmentId_(segmentId), embedding_(std::move(embedding)), timestamp_(timestamp) {}

Speaker::Speaker(std::optional<std::string> id, std::optional<std::string> name,
                 const std::vector<float>& currentEmbedding, float duration, std::optional<TimePoint> createdAt,
                 std::optional<TimePoint> updatedAt, bool isPermanent)
    : currentEmbedding(VDSPOperations::l2Normalize(currentEmbedding)),
      duration(duration),
      isPermanent(isPermanent),
      id_(id ? std::move(*id) : platform::system::makeUuidString()) {
    // The name is set in the body, not the initializer list, because it is declared before id_ and
    // would be initialized first, reading id_ before it exists.
    this->name = name ? std::move(*name) : id_;
    // One clock reading serves both dates, so a profile created without either has createdAt equal
    // to updatedAt.
    const auto now = std::chrono::system_clock::now();
    this->createdAt = createdAt.value_or(now);
    this->updatedAt = updatedAt.value_or(now);
}

// Every other field keeps its default until the JSON reader fills it, so nothing is normalized and
// no clock is read.
Speaker::Speaker(AsStored, std::string id) : id_(std::move(id)) {}

void Speaker::updateMainEmbedding(float durationSeconds, const std::vector<float>& embedding, const Uuid& segmentId,
                                  float alpha) {
    // The check comes before normalizing because a near-zero vector cannot be scaled to a
    // meaningful unit length. For example, 256 components of 0.01 sum to 0.0256 and pass, while
    // 256 of 0.005 sum to 0.0064 and are dropped.
    if (!speaker_math::isUsableEmbedding(embedding)) return;
    const auto normalized = VDSPOperations::l2Normalize(embedding);
    // Adding the entry already replaces currentEmbedding with the history's normalized mean. The
    // blend below therefore mixes that mean with the new vector: with alpha 0.9, each component is
    // 0.9 × mean + 0.1 × new before renormalizing.
    addRawEmbedding(RawEmbedding(segmentId, normalized, std::chrono::system_clock::now()));
    // When the lengths differ the blend is skipped, and the main embedding stays whatever
    // recalculateMainEmbedding left.
    if (currentEmbedding.size() == normalized.size()) {
        currentEmbedding = VDSPOperations::l2Normalize(speaker_math::blend(currentEmbedding, normalized, alpha));
    }
    duration += durationSeconds;
    updatedAt = std::chrono::system_clock::now();
    updateCount = speaker_math::saturatingAdd(updateCount, 1);
}

void Speaker::addRawEmbedding(const RawEmbedding& entry) {
    if (!speaker_math::isUsableEmbedding(entry.embedding())) return;
    // Only one entry is dropped per call, so a history that is already longer than
    // maxRawEmbeddings (as decoded) stays over the limit by the same amount.
    if (rawEmbeddings.size() >= maxRawEmbeddings) rawEmbeddings.erase(rawEmbeddings.begin());
    rawEmbeddings.push_back(entry);
    recalculateMainEmbedding();
}

std::optional<RawEmbedding> Speaker::removeRawEmbedding(const Uuid& segmentId) {
    const auto found = std::find_if(rawEmbeddings.begin(), rawEmbeddings.end(),
                                    [&](const RawEmbedding& entry) { return entry.segmentId() == segmentId; });
    if (found == rawEmbeddings.end()) return std::nullopt;
    // The entry is copied before erase, since erasing it would invalidate the element being
    // returned.
    RawEmbedding removed = *found;
    rawEmbeddings.erase(found);
    recalculateMainEmbedding();
    return removed;
}

void Speaker::recalculateMainEmbedding() {
    auto mean = speaker_math::normalizedMean(rawEmbeddings);
    // For an empty history, such as after removing the last entry, the old main embedding and
    // updatedAt are both kept.
    if (!mean) return;
    currentEmbedding = std::move(*mean);
    updatedAt = std::chrono::system_clock::now();
}

void Speaker::mergeWith(const Speaker& other, const std::optional<std::string>& newName) {
    // The main embedding is rebuilt from the combined history. The other profile's
    // currentEmbedding is never read, only its history entries.
    rawEmbeddings =
        speaker_math::combineHistories(rawEmbeddings, other.rawEmbeddings, static_cast<int64_t>(maxRawEmbeddings));
    duration += other.duration;
    if (newName) name = *newName;
    recalculateMainEmbedding();
    // updatedAt is set here as well because recalculateMainEmbedding leaves it alone when both
    // histories are empty.
    updatedAt = std::chrono::system_clock::now();
    updateCount = speaker_math::saturatingAdd(updateCount, other.updateCount);
}

SendableSpeaker Speaker::toSendable() const { return SendableSpeaker(*this); }

}  // namespace tessaro

void nlohmann::adl_serializer<tessaro::RawEmbedding>::to_json(platform::foundation::Json& json,
                                                              const tessaro::RawEmbedding& entry) {
    tessaro::writeRawEmbedding(json, entry);
}

void nlohmann::adl_serializer<tessaro::RawEmbedding>::to_json(platform::foundation::OrderedJson& json,
                                                              const tessaro::RawEmbedding& entry) {
    tessaro::writeRawEmbedding(json, entry);
}

tessaro::RawEmbedding nlohmann::adl_serializer<tessaro::RawEmbedding>::from_json(
    const platform::foundation::Json& json) {
    using platform::foundation::DecodingError;
    const auto segmentId =
        platform::foundation::Uuid::fromString(platform::foundation::decodeRequired<std::string>(json, "segmentId"));
    // Text that does not parse as a UUID is reported as dataCorrupted under its key, like the
    // range failures above.
    if (!segmentId) throw DecodingError(DecodingError::Kind::dataCorrupted, "segmentId");
    // AsStored bypasses the normalizing constructor, so the stored vector comes back exactly as
    // written. The argument evaluation order is unspecified, so when several keys are bad, which
    // one is reported is not fixed.
    return tessaro::RawEmbedding(tessaro::RawEmbedding::AsStored{}, *segmentId,
                                 tessaro::decodeSpeakerProfileFloats(json, "embedding"),
                                 tessaro::decodeSpeakerProfileTime(json, "timestamp"));
}

void nlohmann::adl_serializer<tessaro::Speaker>::to_json(platform::foundation::Json& json,
                                                         const tessaro::Speaker& speaker) {
    tessaro::writeSpeaker(json, speaker);
}

void nlohmann::adl_serializer<tessaro::Speaker>::to_json(platform::foundation::OrderedJson& json,
                                                         const tessaro::Speaker& speaker) {
    tessaro::writeSpeaker(json, speaker);
}

tessaro::Speaker nlohmann::adl_serializer<tessaro::Speaker>::from_json(const platform::foundation::Json& json) {
    using platform::foundation::decodeRequired;
    // Fields are read one by one after construction. A missing or malformed key throws out of the
    // middle, and the partly filled profile is discarded.
    tessaro::Speaker speaker(tessaro::Speaker::AsStored{}, decodeRequired<std::string>(json, "id"));
    speaker.name = decodeRequired<std::string>(json, "name");
    speaker.currentEmbedding = tessaro::decodeSpeakerProfileFloats(json, "currentEmbedding");
    speaker.duration = tessaro::speakerProfileFloat(decodeRequired<double>(json, "duration"), "duration");
    speaker.createdAt = tessaro::decodeSpeakerProfileTime(json, "createdAt");
    speaker.updatedAt = tessaro::decodeSpeakerProfileTime(json, "updatedAt");
    speaker.updateCount = decodeRequired<int64_t>(json, "updateCount");
    speaker.rawEmbeddings = decodeRequired<std::vector<tessaro::RawEmbedding>>(json, "rawEmbeddings");
    speaker.isPermanent = decodeRequired<bool>(json, "isPermanent");
    return speaker;
}
