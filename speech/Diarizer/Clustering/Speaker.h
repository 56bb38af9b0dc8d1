#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/JsonFwd.h"
#include "platform/foundation/Uuid.h"

namespace tessaro {

class SendableSpeaker;

// One entry of a speaker's history: the embedding of one audio segment.
class RawEmbedding {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    // Stores the embedding made unit length (VDSPOperations::l2Normalize).
    RawEmbedding(platform::foundation::Uuid segmentId, const std::vector<float>& embedding, TimePoint timestamp);

    const platform::foundation::Uuid& segmentId() const noexcept { return segmentId_; }
    const std::vector<float>& embedding() const noexcept { return embedding_; }
    TimePoint timestamp() const noexcept { return timestamp_; }

private:
    friend struct nlohmann::adl_serializer<RawEmbedding>;
    struct AsStored {};
    RawEmbedding(AsStored, platform::foundation::Uuid segmentId, std::vector<float> embedding, TimePoint timestamp);

    platform::foundation::Uuid segmentId_;
    std::vector<float> embedding_;
    TimePoint timestamp_;
};

// What the online diarizer remembers about one voice. Equality and hashing look at the id only.
// The profile's own operations hold the history to at most maxRawEmbeddings entries; a decoded or
// seeded profile keeps the history it came with.
//
// An embedding counts as usable when its sum of squares is greater than 0.01; operations ignore
// the others.
class Speaker {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    static constexpr size_t maxRawEmbeddings = 50;

    // An absent id becomes a fresh random UUID's text, an absent name the id; absent dates become
    // one reading of the clock. The embedding is stored made unit length. updateCount starts at 1.
    Speaker(std::optional<std::string> id, std::optional<std::string> name, const std::vector<float>& currentEmbedding,
            float duration = 0, std::optional<TimePoint> createdAt = std::nullopt,
            std::optional<TimePoint> updatedAt = std::nullopt, bool isPermanent = false);

    const std::string& id() const noexcept { return id_; }

    std::string name;
    std::vector<float> currentEmbedding;
    float duration = 0;  // seconds of speech
    TimePoint createdAt;
    TimePoint updatedAt;
    int64_t updateCount = 1;
    std::vector<RawEmbedding> rawEmbeddings;  // oldest first, unless a trimming merge reordered it
    bool isPermanent = false;

    // Appends the embedding to the history, then blends it into the history's mean with weight
    // 1 - alpha (alpha is the mean's weight), adds the duration and counts the update. An unusable
    // embedding changes nothing.
    void updateMainEmbedding(float durationSeconds, const std::vector<float>& embedding,
                             const platform::foundation::Uuid& segmentId, float alpha);
    // Appends the entry (dropping the oldest when the history is full) and recomputes the main
    // embedding; an unusable entry is ignored.
    void addRawEmbedding(const RawEmbedding& entry);
    // Removes and returns the first entry of that segment, recomputing the main embedding.
    std::optional<RawEmbedding> removeRawEmbedding(const platform::foundation::Uuid& segmentId);
    // The main embedding becomes the unit-length mean of the history entries as long as the first
    // one; nothing happens for an empty history.
    void recalculateMainEmbedding();
    // Folds the other profile in: the histories combined (the newest maxRawEmbeddings when they
    // hold more), durations and update counts summed, the name replaced when one is given. The id,
    // createdAt and isPermanent stay.
    void mergeWith(const Speaker& other, const std::optional<std::string>& newName);

    SendableSpeaker toSendable() const;

    friend bool operator==(const Speaker& a, const Speaker& b) { return a.id_ == b.id_; }

private:
    friend struct nlohmann::adl_serializer<Speaker>;
    struct AsStored {};
    explicit Speaker(AsStored, std::string id);

    std::string id_;
};

}  // namespace tessaro

template <>
struct std::hash<tessaro::Speaker> {
    size_t operator()(const tessaro::Speaker& speaker) const noexcept { return std::hash<std::string>()(speaker.id()); }
};

// Serialized forms. RawEmbedding: "segmentId" (36-character UUID text, upper case when written,
// either case read), "embedding", "timestamp". Speaker: "id", "name", "currentEmbedding",
// "duration", "createdAt", "updatedAt", "updateCount", "rawEmbeddings", "isPermanent". A point in
// time is one number, seconds since the Unix epoch. An OrderedJson is written with the keys in
// these orders. Decoding takes the keys in any order, requires every one (DecodingError
// otherwise) and keeps the values as read: nothing is normalized again and no history trimmed.
template <>
struct nlohmann::adl_serializer<tessaro::RawEmbedding> {
    static void to_json(platform::foundation::Json& json, const tessaro::RawEmbedding& entry);
    static void to_json(platform::foundation::OrderedJson& json, const tessaro::RawEmbedding& entry);
    static tessaro::RawEmbedding from_json(const platform::foundation::Json& json);
};

template <>
struct nlohmann::adl_serializer<tessaro::Speaker> {
    static void to_json(platform::foundation::Json& json, const tessaro::Speaker& speaker);
    static void to_json(platform::foundation::OrderedJson& json, const tessaro::Speaker& speaker);
    static tessaro::Speaker from_json(const platform::foundation::Json& json);
};
