#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop/Accessibility.h"

// Puts a finished dictation into the focused field of any application: through the
// accessibility interface, else by pasting, else by typing it. Main thread only; the services
// are the process's desktop (platform::desktop::desktop()).
namespace morvane::TextInserter {

enum class InsertResult { ax, paste, keystroke, failed };
// How an inserted text got there (what the edit observer is told).
enum class Method { ax, paste, keystroke };

// "ax", "paste", "keystroke" ("failed" for a failure).
std::string_view logName(InsertResult result);
std::string_view logName(Method method);

// The pasteboard gets back its earlier text this long after a paste.
constexpr auto pasteboardRestoreDelay = std::chrono::milliseconds(250);

// Tries the methods in order; an empty text fails at once, touching nothing.
InsertResult insert(std::string_view text);

// Writes the text as the focused element's selected text; succeeds only when its value changed.
bool axInsert(std::string_view text);
// Puts the text on the pasteboard and presses Ctrl+V; the pasteboard's earlier plain text comes
// back after pasteboardRestoreDelay (anything else it held does not). Succeeds when the keys
// were sent, whether or not the application took the paste.
bool pasteInsert(std::string_view text);
// Types each Unicode scalar as one key down and up; characters typed before a failure stay.
bool keystrokeInsert(std::string_view text);
// The element's attribute when it reads as text; nothing on any failure.
std::optional<std::string> stringAttribute(std::string_view name, platform::desktop::AccessibilityElement& element);
// Ctrl+V, the paste shortcut, with exactly Control held.
bool pressCtrlV();

}  // namespace morvane::TextInserter
