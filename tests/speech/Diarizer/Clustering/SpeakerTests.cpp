/*
 * Tests the Speaker profile and the forms it is converted into. A Speaker holds a normalized main
 * embedding and a history of at most fifty raw embeddings. updateMainEmbedding adds an entry, sets
 * the main embedding to the normalized history mean, then blends that mean 0.9 : 0.1 with the new
 * embedding. addRawEmbedding, removeRawEmbedding and mergeWith recompute the mean from the history
 * when it is not empty. toSendable turns the string id into a 64-bit integer, and JSON decoding
 * demands every key and a valid type for each.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/foundation/Json.h"
#include "platform/system/SecureRandom.h"
#include "speech/Diarizer/Clustering/SendableSpeaker.h"
#include "speech/Diarizer/Clustering/Speaker.h"
#include "tests/support/diarizer/SpeakerFixtures.h"

namespace tessaro {
namespace {

using platform::foundation::DecodingError;
using platform::foundation::Json;
using platform::foundation::OrderedJson;
using platform::foundation::readJson;
using platform::foundation::Uuid;
using platform::foundation::writeJson;
using testing::axisEmbedding;
using testing::axisEntry;
using testing::axisSpeaker;
using testing::secondsSinceEpoch;

// Euclidean length, used to check that a merged embedding comes out at unit length.
float norm(const std::vector<float>& v) {
    float squares = 0;
    for (float x : v) squares += x * x;
    return std::sqrt(squares);
}

// Compares element by element within 1e-6; a size mismatch ends the helper before indexing.
void expectEmbeddingNear(const std::vector<float>& actual, const std::vector<float>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-6f) << "at " << i;
}

// A speaker whose history holds `count` entries along axes first, first + 1, …, stamped at
// startSeconds + 2i.
Speaker speakerWithHistory(const std::string& id, size_t firstAxis, size_t count, double startSeconds) {
    Speaker speaker = axisSpeaker(id, firstAxis);
    // Assigning the field directly calls no recomputation, so currentEmbedding stays as
    // axisSpeaker built it.
    speaker.rawEmbeddings = testing::axisHistory(count, firstAxis, startSeconds, 2);
    return speaker;
}

TEST(Speaker, InitializerFillsAbsentValues) {
    // With no id a UUID string is generated, the name falls back to that id, and {3, 4} (length 5)
    // is normalized to {0.6, 0.8}.
    const Speaker anonymous(std::nullopt, std::nullopt, {3, 4});
    EXPECT_TRUE(Uuid::fromString(anonymous.id()));
    EXPECT_EQ(anonymous.name, anonymous.id());
    EXPECT_EQ(anonymous.createdAt, anonymous.updatedAt);
    expectEmbeddingNear(anonymous.currentEmbedding, {0.6f, 0.8f});
    EXPECT_EQ(anonymous.updateCount, 1);
    EXPECT_TRUE(anonymous.rawEmbeddings.empty());
    EXPECT_FALSE(anonymous.isPermanent);

    // A zero vector has no direction, so it is kept as given rather than normalized; the explicit
    // fields are kept too.
    const Speaker zero("z", "Zed", std::vector<float>(4, 0.0f), 2.5f, secondsSinceEpoch(10), secondsSinceEpoch(20),
                       true);
    EXPECT_EQ(zero.currentEmbedding, std::vector<float>(4, 0.0f));
    EXPECT_EQ(zero.name, "Zed");
    EXPECT_EQ(zero.duration, 2.5f);
    EXPECT_EQ(zero.createdAt, secondsSinceEpoch(10));
    EXPECT_EQ(zero.updatedAt, secondsSinceEpoch(20));
    EXPECT_TRUE(zero.isPermanent);
}

TEST(Speaker, UnusableEmbeddingsLeaveTheProfileUnchanged) {
    std::vector<float> tiny(256, 0.0f);
    // Magnitude 0.0995, just under 0.1.
    tiny[0] = 0.0995f;  // sum of squares 0.0099
    std::vector<float> withNan = axisEmbedding(0);
    withNan[1] = std::numeric_limits<float>::quiet_NaN();
    for (const auto& embedding : {std::vector<float>(256, 0.0f), tiny, withNan}) {
        Speaker speaker = axisSpeaker("1", 5);
        const Speaker before = speaker;
        // Each of these vectors is refused outright: no count, duration, date or history change.
        speaker.updateMainEmbedding(3.0f, embedding, platform::system::makeUuid(), 0.9f);
        // A history entry is made unit length first, so only a zero or NaN vector stays unusable.
        if (embedding != tiny) {
            speaker.addRawEmbedding(RawEmbedding(platform::system::makeUuid(), embedding, secondsSinceEpoch(0)));
        }
        EXPECT_EQ(speaker.currentEmbedding, before.currentEmbedding);
        EXPECT_EQ(speaker.duration, before.duration);
        EXPECT_EQ(speaker.updateCount, before.updateCount);
        EXPECT_EQ(speaker.updatedAt, before.updatedAt);
        EXPECT_TRUE(speaker.rawEmbeddings.empty());
    }
    // Just above the floor counts.
    std::vector<float> small(256, 0.0f);
    // Magnitude 0.1005 (sum of squares 0.0101), so the update is accepted and makes one history
    // entry.
    small[0] = 0.1005f;
    Speaker speaker = axisSpeaker("1", 5);
    speaker.updateMainEmbedding(1.0f, small, platform::system::makeUuid(), 0.9f);
    EXPECT_EQ(speaker.rawEmbeddings.size(), 1u);
}

TEST(Speaker, FirstUpdateTakesTheNewEmbedding) {
    Speaker speaker = axisSpeaker("1", 5, 1.0f);
    const auto segment = platform::system::makeUuid();
    std::vector<float> embedding = axisEmbedding(2);
    // Component 2 becomes 2, giving magnitude 2; the profile and the history both store the unit
    // vector along axis 2.
    embedding[2] = 2;
    speaker.updateMainEmbedding(2.0f, embedding, segment, 0.9f);
    // The history mean (of the new entry alone) replaces the main embedding, and the blend of the
    // new embedding with itself keeps it.
    EXPECT_EQ(speaker.currentEmbedding, axisEmbedding(2));
    // Counts rise from 1 to 2, and the duration is 1.0 + 2.0.
    EXPECT_EQ(speaker.updateCount, 2);
    EXPECT_EQ(speaker.duration, 3.0f);
    ASSERT_EQ(speaker.rawEmbeddings.size(), 1u);
    EXPECT_EQ(speaker.rawEmbeddings[0].segmentId(), segment);
    EXPECT_EQ(speaker.rawEmbeddings[0].embedding(), axisEmbedding(2));
}

TEST(Speaker, UpdateBlendsTheNewEmbeddingIntoTheHistoryMean) {
    Speaker speaker = axisSpeaker("1", 0);
    speaker.updateMainEmbedding(1.0f, axisEmbedding(0), platform::system::makeUuid(), 0.9f);
    speaker.updateMainEmbedding(1.0f, axisEmbedding(1), platform::system::makeUuid(), 0.9f);
    // Mean of axes 0 and 1 is (0.707, 0.707); blended 0.9 : 0.1 with axis 1, then normalized.
    const float m = std::sqrt(0.5f);
    const float x = 0.9f * m, y = 0.9f * m + 0.1f;
    const float length = std::sqrt(x * x + y * y);
    EXPECT_NEAR(speaker.currentEmbedding[0], x / length, 1e-6f);
    EXPECT_NEAR(speaker.currentEmbedding[1], y / length, 1e-6f);
    // The count starts at 1 and each of the two updates adds one.
    EXPECT_EQ(speaker.updateCount, 3);
}

TEST(Speaker, HistoryHoldsFiftyEntriesDroppingTheOldest) {
    Speaker speaker = axisSpeaker("1", 200);
    std::vector<Uuid> segments;
    for (size_t i = 0; i < 51; ++i) {
        // Entry i lies on axis i and is stamped at second i.
        RawEmbedding entry = axisEntry(i, static_cast<double>(i));
        segments.push_back(entry.segmentId());
        speaker.addRawEmbedding(entry);
    }
    // The 51st add evicts the oldest entry, the one on axis 0.
    ASSERT_EQ(speaker.rawEmbeddings.size(), Speaker::maxRawEmbeddings);
    EXPECT_EQ(speaker.rawEmbeddings.front().segmentId(), segments[1]);
    EXPECT_EQ(speaker.rawEmbeddings.back().segmentId(), segments[50]);
    // The mean of axes 1 to 50: nothing left along axis 0.
    EXPECT_EQ(speaker.currentEmbedding[0], 0.0f);
    // Fifty orthogonal unit vectors average to 1/50 per axis; normalizing gives 1/√50 ≈ 0.1414 on
    // each.
    EXPECT_NEAR(speaker.currentEmbedding[1], 1.0f / std::sqrt(50.0f), 1e-6f);
}

TEST(Speaker, MergeKeepsTheNewestFiftyNewestFirstOrEverythingInOrder) {
    struct Case {
        size_t entriesEach;
        std::vector<double> expectedSeconds;
    };
    std::vector<double> newestFifty;  // this profile at even seconds, the other at odd ones
    // With 30 entries each, the 60 stamps exceed the cap, so only seconds 59 down to 10 survive,
    // newest first.
    for (int s = 59; s >= 10; --s) newestFifty.push_back(s);
    std::vector<double> allForty;
    // With 20 entries each, 40 fit, so this profile's entries come first and the other's follow,
    // each in their own order.
    for (int s = 0; s < 40; s += 2) allForty.push_back(s);
    for (int s = 1; s < 40; s += 2) allForty.push_back(s);
    const Case cases[] = {{30, newestFifty}, {20, allForty}};
    for (const auto& c : cases) {
        Speaker mine = speakerWithHistory("mine", 0, c.entriesEach, 0);
        Speaker other = speakerWithHistory("other", 100, c.entriesEach, 1);
        mine.name = "Mine";
        mine.updateCount = 4;
        other.updateCount = 6;
        mine.isPermanent = true;
        const auto createdAt = mine.createdAt;
        // No name is given, so the id, name, creation date and permanence stay this profile's.
        // Update counts add (4 + 6 = 10) and durations add to 2.0.
        mine.mergeWith(other, std::nullopt);
        EXPECT_EQ(testing::timestampSeconds(mine.rawEmbeddings), c.expectedSeconds);
        EXPECT_EQ(mine.id(), "mine");
        EXPECT_EQ(mine.name, "Mine");
        EXPECT_EQ(mine.updateCount, 10);
        EXPECT_EQ(mine.duration, 2.0f);
        EXPECT_EQ(mine.createdAt, createdAt);
        EXPECT_TRUE(mine.isPermanent);
        // The recomputed main embedding is a normalized mean, so its length is 1.
        EXPECT_NEAR(norm(mine.currentEmbedding), 1.0f, 1e-6f);
    }
}

TEST(Speaker, MergeTakesAGivenNameAndKeepsItsOwnEmbeddingWithoutHistories) {
    Speaker mine = axisSpeaker("1", 0);
    // The given name replaces the own one; with both histories empty there is no mean, so the main
    // embedding stays on axis 0.
    mine.mergeWith(axisSpeaker("2", 1), std::string("Guest"));
    EXPECT_EQ(mine.name, "Guest");
    EXPECT_EQ(mine.currentEmbedding, axisEmbedding(0));
    EXPECT_TRUE(mine.rawEmbeddings.empty());
}

TEST(Speaker, AddAfterATrimmingMergeDropsTheNewestMergedEntry) {
    Speaker mine = speakerWithHistory("mine", 0, 30, 0);
    mine.mergeWith(speakerWithHistory("other", 100, 30, 1), std::nullopt);
    // After the trimming merge the list runs newest first, so the front holds the entry stamped at
    // 59 s.
    const Uuid newestMerged = mine.rawEmbeddings.front().segmentId();
    const Uuid secondNewest = mine.rawEmbeddings[1].segmentId();
    const RawEmbedding added = axisEntry(250, 1000);
    // Adding appends at the back and, above fifty, drops the front, which is now the newest merged
    // entry instead of the oldest.
    mine.addRawEmbedding(added);
    ASSERT_EQ(mine.rawEmbeddings.size(), 50u);
    EXPECT_NE(mine.rawEmbeddings.front().segmentId(), newestMerged);
    EXPECT_EQ(mine.rawEmbeddings.front().segmentId(), secondNewest);
    EXPECT_EQ(mine.rawEmbeddings.back().segmentId(), added.segmentId());
}

TEST(Speaker, RemovingEntriesRecomputesUnlessTheHistoryEmpties) {
    Speaker speaker = axisSpeaker("1", 9);
    const RawEmbedding only = axisEntry(3, 5);
    speaker.addRawEmbedding(only);
    const auto before = speaker.currentEmbedding;
    // An unknown segment id removes nothing and returns no entry.
    EXPECT_FALSE(speaker.removeRawEmbedding(platform::system::makeUuid()));
    const auto removed = speaker.removeRawEmbedding(only.segmentId());
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->segmentId(), only.segmentId());
    EXPECT_TRUE(speaker.rawEmbeddings.empty());
    // An emptied history has no mean, so the main embedding is left as it was.
    EXPECT_EQ(speaker.currentEmbedding, before);

    const RawEmbedding first = axisEntry(1, 0);
    speaker.addRawEmbedding(first);
    speaker.addRawEmbedding(axisEntry(2, 1));
    speaker.removeRawEmbedding(first.segmentId());
    // Only the axis 2 entry remains, so the mean is axis 2 itself.
    EXPECT_EQ(speaker.currentEmbedding, axisEmbedding(2));
}

TEST(Speaker, EntriesOfAnotherLengthStayOutOfTheMean) {
    Speaker speaker = axisSpeaker("1", 9);
    speaker.addRawEmbedding(axisEntry(0, 0));
    // This 192-long entry is stored but skipped when averaging, so the mean covers axes 0 and 2
    // only: √0.5 on each.
    speaker.addRawEmbedding(axisEntry(1, 1, 192));
    speaker.addRawEmbedding(axisEntry(2, 2));
    EXPECT_EQ(speaker.rawEmbeddings.size(), 3u);
    const float half = std::sqrt(0.5f);
    EXPECT_NEAR(speaker.currentEmbedding[0], half, 1e-6f);
    EXPECT_EQ(speaker.currentEmbedding[1], 0.0f);
    EXPECT_NEAR(speaker.currentEmbedding[2], half, 1e-6f);
}

TEST(Speaker, EqualityAndHashLookAtTheIdOnly) {
    const Speaker a = axisSpeaker("7", 0);
    Speaker b = axisSpeaker("7", 1);
    b.name = "Other";
    // The differing embedding and name do not matter: equality and hash use the id alone.
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<Speaker>()(a), std::hash<Speaker>()(b));
    EXPECT_NE(a, axisSpeaker("8", 0));
}

TEST(SendableSpeaker, IdsFromNumericTextOrAStableHash) {
    // Non-numeric ids: 64-bit FNV-1a of the UTF-8 bytes with the top bit cleared, computed
    // independently in Python.
    struct Case {
        const char* id;
        int64_t expected;
    };
    // Signed decimal text within int64 range, including both extremes, maps to its value.
    // Overflow, trailing letters, an empty string, a lone sign, a leading space or a doubled sign
    // fall back to the hash.
    const Case cases[] = {
        {"5", 5},
        {"+5", 5},
        {"-5", -5},
        {"0", 0},
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"speaker_5", 7251160540580222806},
        {"12a", 5003486095353256401},
        {"99999999999999999999", 7257978497991317721},
        {"", 5472609002491880229},
        {"+", 3414755790072942794},
        {" 12", 4861453381065125288},
        {"+-5", 1330178275171586832},
    };
    for (const auto& c : cases) {
        // Duration 4.0 and the other fields should pass through unchanged whatever path the id
        // takes.
        Speaker speaker(c.id, "Name", axisEmbedding(0), 4.0f);
        const SendableSpeaker sendable = speaker.toSendable();
        EXPECT_EQ(sendable.id(), c.expected) << "id \"" << c.id << "\"";
        EXPECT_EQ(sendable.name(), "Name");
        EXPECT_EQ(sendable.duration(), 4.0f);
        EXPECT_EQ(sendable.mainEmbedding(), speaker.currentEmbedding);
        EXPECT_EQ(sendable.createdAt(), speaker.createdAt);
    }
}

TEST(SendableSpeaker, EqualityNeedsTheNameWhileTheHashDoesNot) {
    const auto date = secondsSinceEpoch(0);
    // Equality compares id and name but ignores duration and embedding; the hash uses the id
    // alone.
    const SendableSpeaker host(12, "Host", 1, {}, date, date);
    const SendableSpeaker guest(12, "Guest", 1, {}, date, date);
    EXPECT_NE(host, guest);
    EXPECT_EQ(std::hash<SendableSpeaker>()(host), std::hash<SendableSpeaker>()(guest));
    EXPECT_EQ(host, SendableSpeaker(12, "Host", 9, {1}, date, date));
    EXPECT_EQ(host.label(), "Host");
    // An empty name falls back to "Speaker #" followed by the numeric id.
    EXPECT_EQ(SendableSpeaker(12, "", 1, {}, date, date).label(), "Speaker #12");
}

class SpeakerJson : public ::testing::Test {
protected:
    Json encodedProfile() { return profile(); }
    Speaker profile() {
        // The main embedding {0, 2} is normalized to {0, 1} on construction, as the encoded form
        // shows.
        Speaker speaker("4", "Host", {0, 2}, 12.5f, secondsSinceEpoch(1'700'000'000.5),
                        secondsSinceEpoch(1'700'000'100), true);
        speaker.updateCount = 7;
        // The entry's {3, 4} is stored as {0.6, 0.8}, and its segment id is written in upper case.
        speaker.rawEmbeddings.push_back(RawEmbedding(*Uuid::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"), {3, 4},
                                                     secondsSinceEpoch(1'700'000'050)));
        return speaker;
    }
};

TEST_F(SpeakerJson, WritesEveryKeyAndReadsItBack) {
    const Json json = encodedProfile();
    EXPECT_EQ(json, readJson(R"({"id":"4","name":"Host","currentEmbedding":[0.0,1.0],"duration":12.5,
        "createdAt":1700000000.5,"updatedAt":1700000100,"updateCount":7,"isPermanent":true,
        "rawEmbeddings":[{"segmentId":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","embedding":[0.6,0.8],
        "timestamp":1700000050.0}]})"));

    // Writing to text and parsing again checks the round trip, not just the in-memory encoding.
    const auto speaker = readJson(writeJson(json)).get<Speaker>();
    EXPECT_EQ(speaker.id(), "4");
    EXPECT_EQ(speaker.name, "Host");
    EXPECT_EQ(speaker.currentEmbedding, (std::vector<float>{0, 1}));
    EXPECT_EQ(speaker.duration, 12.5f);
    EXPECT_EQ(speaker.createdAt, secondsSinceEpoch(1'700'000'000.5));
    EXPECT_EQ(speaker.updatedAt, secondsSinceEpoch(1'700'000'100));
    EXPECT_EQ(speaker.updateCount, 7);
    EXPECT_TRUE(speaker.isPermanent);
    ASSERT_EQ(speaker.rawEmbeddings.size(), 1u);
    EXPECT_EQ(speaker.rawEmbeddings[0].segmentId().uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(speaker.rawEmbeddings[0].embedding(), (std::vector<float>{0.6f, 0.8f}));
    EXPECT_EQ(speaker.rawEmbeddings[0].timestamp(), secondsSinceEpoch(1'700'000'050));
}

TEST_F(SpeakerJson, WritesTheKeysInTheirOrder) {
    // The ordered form keeps each key's position, with isPermanent after rawEmbeddings and
    // whole-number dates written with ".0".
    EXPECT_EQ(writeJson(OrderedJson(profile())),
              R"({"id":"4","name":"Host","currentEmbedding":[0.0,1.0],"duration":12.5,"createdAt":1700000000.5,)"
              R"("updatedAt":1700000100.0,"updateCount":7,"rawEmbeddings":[{"segmentId":)"
              R"("E621E1F8-C36C-495A-93FC-0C247A3E6E5F","embedding":[0.6,0.8],"timestamp":1700000050.0}],)"
              R"("isPermanent":true})");
}

TEST_F(SpeakerJson, DecodingKeepsValuesAsRead) {
    Json json = encodedProfile();
    json["currentEmbedding"] = {0.0, 2.0};
    json["rawEmbeddings"][0]["embedding"] = {3.0, 4.0};
    // Sixty copies give 61 entries, more than the 50 that adding would keep.
    for (int i = 0; i < 60; ++i) json["rawEmbeddings"].push_back(json["rawEmbeddings"][0]);
    // Decoding neither normalizes nor trims: {0, 2}, {3, 4} and all 61 entries come back as
    // written.
    const auto speaker = json.get<Speaker>();
    EXPECT_EQ(speaker.currentEmbedding, (std::vector<float>{0, 2}));
    EXPECT_EQ(speaker.rawEmbeddings.size(), 61u);
    EXPECT_EQ(speaker.rawEmbeddings[0].embedding(), (std::vector<float>{3, 4}));
}

TEST_F(SpeakerJson, BrokenProfilesFailToDecode) {
    using Kind = DecodingError::Kind;
    struct Case {
        const char* what;
        std::function<void(Json&)> damage;
        Kind kind;
        const char* key;
    };
    // Each case damages one key of a valid profile and names the error kind and the key expected
    // in the error's detail.
    const Case cases[] = {
        {"no isPermanent, although it has a default", [](Json& j) { j.erase("isPermanent"); }, Kind::keyNotFound,
         "isPermanent"},
        {"no updateCount", [](Json& j) { j.erase("updateCount"); }, Kind::keyNotFound, "updateCount"},
        {"no rawEmbeddings", [](Json& j) { j.erase("rawEmbeddings"); }, Kind::keyNotFound, "rawEmbeddings"},
        {"an entry without timestamp", [](Json& j) { j["rawEmbeddings"][0].erase("timestamp"); }, Kind::keyNotFound,
         "timestamp"},
        {"a malformed segment id", [](Json& j) { j["rawEmbeddings"][0]["segmentId"] = "E621E1F8"; },
         Kind::dataCorrupted, "segmentId"},
        {"a date as text", [](Json& j) { j["createdAt"] = "2024-01-01"; }, Kind::typeMismatch, "createdAt"},
        {"a date beyond the clock", [](Json& j) { j["updatedAt"] = 1e300; }, Kind::dataCorrupted, "updatedAt"},
        {"an embedding value beyond float", [](Json& j) { j["currentEmbedding"] = {1e300}; }, Kind::dataCorrupted,
         "currentEmbedding"},
        {"an embedding of texts", [](Json& j) { j["currentEmbedding"] = {"a"}; }, Kind::typeMismatch,
         "currentEmbedding"},
        {"a fractional update count", [](Json& j) { j["updateCount"] = 1.5; }, Kind::typeMismatch, "updateCount"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json json = encodedProfile();
        c.damage(json);
        try {
            json.get<Speaker>();
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            // rfind with position 0 checks only that the detail starts with the key name.
            EXPECT_EQ(error.detail().rfind(c.key, 0), 0u) << error.detail();
        }
    }
}

}  // namespace
}  // namespace tessaro
