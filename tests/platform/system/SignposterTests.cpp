/*
 * Checks that each Signposter interval writes a "Begin" debug line when it starts and an "End"
 * line with the elapsed milliseconds when it ends. Both lines carry one shared id, and all of them
 * go under the signposter's subsystem with the category PointsOfInterest.
 */
#include "platform/system/Signposter.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"

namespace platform::system {
namespace {

using tessaro::testing::LogCapture;

TEST(SignposterTest, AnIntervalWritesOneDebugLineAtEachEnd) {
    LogCapture capture(LogCapture::Streams::none);
    const Signposter signposter("com.tessaro.diarization", Signposter::pointsOfInterest);
    {
        auto outer = signposter.beginInterval("Outer");
        auto inner = signposter.beginInterval("Inner");
        inner.end();
        inner.end();  // ending twice writes nothing more
        // moved ends at the close of the block, so the outer interval's End line comes after the
        // inner one's.
        auto moved = std::move(outer);  // the moved-from interval ends nothing
    }
    const auto entries = capture.entries();
    // Two intervals, each with a begin and an end; the repeated end and the moved-from interval
    // add no lines.
    ASSERT_EQ(entries.size(), 4u);
    // "Begin interval <id>: <name>" and "End interval <id>: <name> (<ms> ms)".
    struct Line {
        std::string word, id, rest;
    };
    const auto split = [](const std::string& message) {
        // 9 is the length of "interval ", so idStart points at the first character of the id,
        // which runs up to ": ".
        const auto idStart = message.find("interval ") + 9;
        const auto colon = message.find(": ", idStart);
        // word is everything before the first space ("Begin" or "End"), and rest is everything
        // after the id's ": ".
        return Line{message.substr(0, message.find(' ')), message.substr(idStart, colon - idStart),
                    message.substr(colon + 2)};
    };
    const Line outerBegin = split(entries[0].message), innerBegin = split(entries[1].message);
    const Line innerEnd = split(entries[2].message), outerEnd = split(entries[3].message);
    EXPECT_EQ(outerBegin.word + innerBegin.word + innerEnd.word + outerEnd.word, "BeginBeginEndEnd");
    EXPECT_EQ(outerBegin.rest, "Outer");
    EXPECT_EQ(innerBegin.rest, "Inner");
    for (const auto& [ending, name] : {std::pair(innerEnd, "Inner ("), std::pair(outerEnd, "Outer (")}) {
        // rfind(name, 0) == 0 is a prefix test: the end line starts with the interval name and
        // "(".
        EXPECT_EQ(ending.rest.rfind(name, 0), 0u) << ending.rest;
        EXPECT_EQ(ending.rest.substr(ending.rest.size() - 4), " ms)") << ending.rest;
    }
    // Ids pair the two lines of one interval and differ between intervals.
    EXPECT_FALSE(outerBegin.id.empty());
    EXPECT_EQ(innerBegin.id, innerEnd.id);
    EXPECT_EQ(outerBegin.id, outerEnd.id);
    EXPECT_NE(outerBegin.id, innerBegin.id);
    for (const auto& entry : entries) {
        EXPECT_EQ(entry.type, LogType::debug);
        EXPECT_EQ(entry.subsystem, "com.tessaro.diarization");
        EXPECT_EQ(entry.category, "PointsOfInterest");
    }
}

}  // namespace
}  // namespace platform::system
