/*
 * Tests Uuid text handling and random identifiers. fromString accepts hyphenated hexadecimal text
 * in either case and gives an empty result for anything else, while uuidString always prints in
 * upper case. Identifiers from makeUuid read back to the same value and, across 64 draws, hash
 * into distinct set entries.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "platform/foundation/Uuid.h"
#include "platform/system/SecureRandom.h"

namespace platform {
namespace {

using foundation::Uuid;

TEST(Uuid, TextIsUpperCaseAndReadsBackInEitherCase) {
    const auto upper = Uuid::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    const auto lower = Uuid::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(upper && lower);
    EXPECT_EQ(*upper, *lower);
    EXPECT_EQ(lower->uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    // The bytes follow the text's order: the first byte comes from the first two digits, and the
    // last byte from the last two.
    EXPECT_EQ(upper->bytes()[0], 0xE6);
    EXPECT_EQ(upper->bytes()[15], 0x5F);
    // A default-constructed Uuid prints as all zero digits in the same hyphenated form.
    EXPECT_EQ(Uuid().uuidString(), "00000000-0000-0000-0000-000000000000");

    const auto random = system::makeUuid();
    EXPECT_EQ(Uuid::fromString(random.uuidString()), random);
}

TEST(Uuid, RejectsAnyOtherText) {
    const char* texts[] = {
        "",
        "E621E1F8C36C495A93FC0C247A3E6E5F",       // no hyphens
        "E621E1F8-C36C-495A-93FC-0C247A3E6E5",    // one digit short
        "E621E1F8-C36C-495A-93FC-0C247A3E6E5F0",  // one digit long
        "E621E1F8-C36C-495A-93FC+0C247A3E6E5F",   // wrong separator
        "G621E1F8-C36C-495A-93FC-0C247A3E6E5F",   // not hexadecimal
        "{621E1F8-C36C-495A-93FC-0C247A3E6E5F}",
    };
    for (const char* text : texts) EXPECT_FALSE(Uuid::fromString(text)) << text;
}

TEST(Uuid, RandomIdentifiersHashApart) {
    std::unordered_set<Uuid> seen;
    for (int i = 0; i < 64; ++i) seen.insert(system::makeUuid());
    // All 64 values must be distinct entries in the set.
    EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace platform
