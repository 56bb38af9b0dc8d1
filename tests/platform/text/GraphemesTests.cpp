/*
 * Tests that graphemeClusters splits UTF-8 text into user-perceived characters, returned as views
 * into the caller's own text, and that graphemeCount agrees with it. One table of cases drives
 * three checks at once: the cluster strings, the count and the contiguity of the views. A second
 * test runs graphemeCount from several threads on the same text.
 */
#include "platform/text/Graphemes.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform::text {
namespace {

// One table row: a label for SCOPED_TRACE, the input bytes and the exact byte strings expected as
// clusters, in order.
struct ClusterCase {
    const char* name;
    std::string text;
    std::vector<std::string> clusters;
};

TEST(Graphemes, ClustersAreUserPerceivedCharacters) {
    const std::string acute = "\xCC\x81";
    const std::string france = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";
    const std::string germany = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
    const std::string zwj = "\xE2\x80\x8D";
    const std::string family = "\xF0\x9F\x91\xA8" + zwj + "\xF0\x9F\x91\xA9" + zwj + "\xF0\x9F\x91\xA7";
    const std::string thumbMedium = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";
    const std::string hangulJamo = "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8";
    const ClusterCase cases[] = {
        {"empty", "", {}},
        {"ascii", "ab c", {"a", "b", " ", "c"}},
        {"combining mark", "e" + acute + "x", {"e" + acute, "x"}},
        {"crlf is one", "a\r\nb", {"a", "\r\n", "b"}},
        {"lone and doubled cr", "\r\r\na\r", {"\r", "\r\n", "a", "\r"}},
        {"crlf before a mark", "\r\n" + acute, {"\r\n", acute}},
        {"lf then cr is two", "\n\r", {"\n", "\r"}},
        {"flags pair up", france + germany, {france, germany}},
        {"zwj sequence", family + "!", {family, "!"}},
        {"skin tone modifier", thumbMedium, {thumbMedium}},
        {"hangul jamo syllable", hangulJamo, {hangulJamo}},
        {"malformed bytes", "a\xFF" "b", {"a", "\xFF", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto clusters = graphemeClusters(c.text);
        EXPECT_EQ(std::vector<std::string>(clusters.begin(), clusters.end()), c.clusters);
        // The count is checked against the length of the expected cluster list, so both functions
        // must agree on every row, including zero for empty text.
        EXPECT_EQ(graphemeCount(c.text), c.clusters.size());
        // Views point into the text, back to back.
        const char* next = c.text.data();
        // Each view must start where the previous one ended, so the clusters tile the text with no
        // gap, overlap or copy; for "a\r\nb" the views start at offsets 0, 1 and 3.
        for (const auto view : clusters) {
            EXPECT_EQ(view.data(), next);
            next += view.size();
        }
    }
}

TEST(Graphemes, ThreadsCountIndependently) {
    const std::string text = "e\xCC\x81\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7z";
    std::vector<size_t> counts(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < counts.size(); ++t)
        threads.emplace_back([&, t] {
            // Each thread writes only its own slot of counts, and the text has three clusters, so
            // 200 calls give 600 per slot; a different total comes from graphemeCount itself.
            for (int k = 0; k < 200; ++k) counts[t] += graphemeCount(text);
        });
    for (auto& thread : threads) thread.join();
    for (const auto count : counts) EXPECT_EQ(count, 600u);
}

}  // namespace
}  // namespace platform::text
