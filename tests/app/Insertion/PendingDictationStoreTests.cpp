/*
 * Tests the process-wide PendingDictationStore against a fake desktop and a fake main run loop.
 * Saving keeps the last text and puts it on the pasteboard. Recovery pastes through TextInserter
 * leave the saved text in place. Readers on other threads see only whole texts.
 */
#include "app/Insertion/PendingDictationStore.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/Insertion/TextInserter.h"
#include "tests/support/Waiting.h"
#include "tests/support/desktop/FakeDesktop.h"
#include "tests/support/system/FakeRunLoop.h"

namespace morvane {
namespace {

class PendingDictationStoreTest : public ::testing::Test {
protected:
    // The store is static and shared by every test, so it is emptied both before and after each
    // one.
    PendingDictationStoreTest() { PendingDictationStore::reset(); }
    ~PendingDictationStoreTest() override { PendingDictationStore::reset(); }

    tessaro::testing::ScopedFakeMainRunLoop main;
    tessaro::testing::ScopedFakeDesktop fake;
};

TEST_F(PendingDictationStoreTest, SaveKeepsTheTextAndPutsItOnThePasteboardEmptyTextsToo) {
    EXPECT_FALSE(PendingDictationStore::pending());
    auto& board = fake.desktop().board;
    board.text = "something copied";
    PendingDictationStore::save("first");
    PendingDictationStore::save("");
    EXPECT_EQ(PendingDictationStore::pending(), "");
    EXPECT_EQ(board.text, "");
    // Each save clears the pasteboard and then sets it. An empty text is saved like any other, so
    // pending() returns "" rather than no value.
    EXPECT_EQ(board.operations, (std::vector<std::string>{"clear", "set:first", "clear", "set:"}));
}

TEST_F(PendingDictationStoreTest, TheSavedTextSurvivesAnyNumberOfRecoveryPastes) {
    PendingDictationStore::save("say it again");
    for (int i = 0; i < 3; ++i) {
        const auto saved = PendingDictationStore::pending();
        ASSERT_TRUE(saved);
        EXPECT_EQ(TextInserter::insert(*saved), TextInserter::InsertResult::paste);
        // Moving the fake loop past the restore delay lets the paste's pasteboard restore run
        // before the next paste.
        main.loop().advance(TextInserter::pasteboardRestoreDelay);
    }
    EXPECT_EQ(PendingDictationStore::pending(), "say it again");
    // The paste remembered the saved text, so it is what the pasteboard holds afterwards.
    EXPECT_EQ(fake.desktop().board.text, "say it again");
}

TEST_F(PendingDictationStoreTest, ReadersOnOtherThreadsSeeWholeTexts) {
    const std::string a(1000, 'a'), b(2000, 'b');
    PendingDictationStore::save(a);
    // The writer stops half way until a read that began there has ended, so the reader reads
    // between the saves however the threads are scheduled.
    std::atomic<bool> isHalfWritten = false;
    std::atomic<bool> isWritten = false;
    tessaro::testing::Gate readHalfWay;
    std::atomic<int> partialTexts = 0;
    std::thread reader([&] {
        while (!isWritten) {
            // The flag is read before pending(), so opening the gate proves that a whole read
            // started after the writer reached half way.
            const bool wasHalfWritten = isHalfWritten;
            const auto text = PendingDictationStore::pending();
            // Any text other than exactly a or b counts as torn.
            if (!(text == a || text == b)) ++partialTexts;
            if (wasHalfWritten) readHalfWay.open();
        }
    });
    for (int i = 0; i < 200; ++i) {
        if (i == 100) {
            isHalfWritten = true;
            // The 100th save waits here until the reader has finished such a read.
            EXPECT_TRUE(readHalfWay.pass()) << "the reader never read half way";
        }
        PendingDictationStore::save(i % 2 ? a : b);
    }
    isWritten = true;
    reader.join();
    EXPECT_EQ(partialTexts, 0);
}

}  // namespace
}  // namespace morvane
