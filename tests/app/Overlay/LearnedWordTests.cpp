/*
 * Checks how a learned word is cut for the overlay chip. LearnedWord::shown keeps at most 200
 * user-perceived characters and appends an ellipsis when it cuts, and cutNote gives the full byte
 * size only when a cut happened. OverlayState describes and sizes the word from that cut text
 * while keeping the whole word.
 */
#include "app/Overlay/LearnedWord.h"

#include <string>

#include <gtest/gtest.h>

#include "app/Overlay/OverlayState.h"
#include "app/Overlay/OverlayStateSize.h"

namespace morvane {
namespace {

std::string repeated(const std::string& piece, size_t times) {
    std::string text;
    for (size_t k = 0; k < times; ++k) text += piece;
    return text;
}

// Cuts fall on character boundaries. 300 copies of e plus an acute (3 bytes each, 900 in all) keep
// 200 whole pairs, and an a with twenty marks (41 bytes, 10250 for 250) is never split.
TEST(LearnedWord, AWordLongerThanTheChipCanShowIsCutAfterItsFirst200Characters) {
    const std::string accented = "e\u0301";               // one character of two scalars, 3 bytes
    const std::string heavy = "a" + repeated("\u0301", 20);  // one character of 41 bytes
    const struct {
        const char* name;
        std::string word;
        std::string shown;
        std::string note;
    } cases[] = {
        {"short", "Tessaro", "Tessaro", ""},
        {"empty", "", "", ""},
        {"exactly 200", std::string(200, 'w'), std::string(200, 'w'), ""},
        {"201", std::string(201, 'w'), std::string(200, 'w') + "\u2026", " (201 bytes)"},
        {"never inside a character", repeated(accented, 300), repeated(accented, 200) + "\u2026", " (900 bytes)"},
        {"characters of many scalars", repeated(heavy, 250), repeated(heavy, 200) + "\u2026", " (10250 bytes)"},
        {"a whole frame", std::string(16u << 20, 'w'), std::string(200, 'w') + "\u2026", " (16777216 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LearnedWord::shown(c.word), c.shown);
        EXPECT_EQ(LearnedWord::cutNote(c.word), c.note);
    }
}

TEST(LearnedWord, TheStateOfAHugeWordIsDescribedAndSizedFromItsBeginning) {
    const OverlayState state = OverlayState::learned(std::string(16u << 20, 'w'));
    EXPECT_EQ(state.description(), "learned(word: \"" + std::string(200, 'w') + "\u2026\" (16777216 bytes))");
    // Sizing uses the cut text, so a 16777216-byte word still gives a 360 by 36 chip.
    EXPECT_EQ(overlayStateSize(state), (platform::drawing::Size{360, 36}));
    // The full word stays in the state: undoing it sends the core the word it sent.
    EXPECT_EQ(state.word().size(), 16u << 20);
}

}  // namespace
}  // namespace morvane
