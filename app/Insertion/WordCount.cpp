#include "app/Insertion/WordCount.h"

#include "platform/text/CharacterProperties.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Utf8.h"

namespace morvane {

size_t wordCount(std::string_view text) {
    size_t words = 0;
    bool inWord = false;
    for (std::string_view cluster : platform::text::graphemeClusters(text)) {
        // A character is white when its first scalar is (a space with a combining mark too).
        size_t offset = 0;
        const bool isWhite = platform::text::isWhiteSpace(platform::text::nextScalar(cluster, offset));
        if (!isWhite && !inWord) ++words;
        inWord = !isWhite;
    }
    return words;
}

}  // namespace morvane
