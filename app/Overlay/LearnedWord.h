#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// A learned word as the overlay's chip and the logs show it. The core may send a word of any
// length (up to a frame's 16 MiB); the chip never shows more than a line of it, so the views and
// the log lines get a bounded prefix and never lay out or copy the whole word.
namespace morvane::LearnedWord {

// How many user-perceived characters of a word are shown.
inline constexpr size_t shownCharacters = 200;

// The first `count` user-perceived characters of a text, all of it when it has no more. Reads
// only as much of the text as those characters need.
std::string_view leadingCharacters(std::string_view text, size_t count);

// The word whole when it has at most shownCharacters characters, else its first shownCharacters
// followed by "…".
std::string shown(std::string_view word);

// For a log line after the shown word: " (N bytes)" with the word's length when it was cut,
// else nothing.
std::string cutNote(std::string_view word);

}  // namespace morvane::LearnedWord
