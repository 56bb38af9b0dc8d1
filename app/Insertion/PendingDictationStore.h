#pragma once

#include <optional>
#include <string>
#include <string_view>

// The last final dictation, kept in memory for the recovery paste and never cleared while the
// process runs. Any thread.
namespace morvane::PendingDictationStore {

// Keeps the text and puts it on the pasteboard as its plain text (an empty text too).
void save(std::string_view text);
// A copy of the saved text; nothing before the first save.
std::optional<std::string> pending();
// Forgets the saved text (tests).
void reset();

}  // namespace morvane::PendingDictationStore
