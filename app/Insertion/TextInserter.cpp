/*
 * Inserts text into the focused application by trying three ways in turn. It first sets the
 * focused element's selected text through accessibility, then pastes through the pasteboard, then
 * types synthetic key events one Unicode scalar at a time. A paste overwrites the pasteboard, so
 * each paste schedules a main run-loop timer that puts the previous text back after
 * pasteboardRestoreDelay. scheduledRestores keeps those timers alive until they fire.
 */
#include "app/Insertion/TextInserter.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/Accessibility/FocusLocator.h"
#include "platform/desktop/Desktop.h"
#include "platform/system/RunLoop.h"
#include "platform/text/Normalization.h"
#include "platform/text/Utf8.h"

namespace morvane::TextInserter {
namespace {

using platform::desktop::SyntheticKeyEvent;

// Pending restores stay scheduled until they fire; all on the main thread.
std::vector<platform::system::RunLoopSource>& scheduledRestores() {
    static std::vector<platform::system::RunLoopSource> restores;
    return restores;
}

void scheduleRestore(std::optional<std::string> previous) {
    auto& restores = scheduledRestores();
    // Sources that have already fired are pruned first, so the list holds only pending restores.
    std::erase_if(restores, [](const auto& restore) { return !restore.isValid(); });
    restores.push_back(platform::system::mainRunLoop()->scheduleTimer(
        pasteboardRestoreDelay, false, [previous = std::move(previous)] {
            auto& pasteboard = platform::desktop::desktop()->pasteboard();
            pasteboard.clearContents();
            // When there was no previous text, the pasteboard is left empty.
            if (previous) pasteboard.setString(*previous);
        }));
}

std::u16string utf16Of(char32_t scalar) {
    // Scalars above U+FFFF become a surrogate pair: U+1F600 has offset 0xF600, which gives 0xD83D
    // and 0xDE00.
    if (scalar < 0x10000) return std::u16string(1, static_cast<char16_t>(scalar));
    const char32_t offset = scalar - 0x10000;
    return {static_cast<char16_t>(0xD800 + (offset >> 10)), static_cast<char16_t>(0xDC00 + (offset & 0x3FF))};
}

// Absent values are equal to each other and differ from any present one.
bool sameValue(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a || !b) return !a && !b;
    return platform::text::canonicallyEqual(*a, *b);
}

}  // namespace

std::string_view logName(InsertResult result) {
    switch (result) {
    case InsertResult::ax: return "ax";
    case InsertResult::paste: return "paste";
    case InsertResult::keystroke: return "keystroke";
    // Values outside the enumerators fall out of the switch and are logged as failed.
    case InsertResult::failed: break;
    }
    return "failed";
}

std::string_view logName(Method method) {
    switch (method) {
    case Method::ax: return "ax";
    case Method::paste: return "paste";
    case Method::keystroke: break;
    }
    return "keystroke";
}

InsertResult insert(std::string_view text) {
    // Empty text fails at once, without touching the focused element or the pasteboard.
    if (text.empty()) return InsertResult::failed;
    if (axInsert(text)) return InsertResult::ax;
    if (pasteInsert(text)) return InsertResult::paste;
    if (keystrokeInsert(text)) return InsertResult::keystroke;
    return InsertResult::failed;
}

bool axInsert(std::string_view text) {
    const auto element = FocusLocator::focusedElement();
    if (!element) return false;
    const auto before = stringAttribute("AXValue", *element);
    // Setting AXSelectedText replaces the selection, or inserts at the caret when nothing is
    // selected.
    if (!platform::desktop::desktop()->accessibility().setStringAttribute(*element, "AXSelectedText", text))
        return false;
    const auto after = stringAttribute("AXValue", *element);
    // A field that takes the write without changing shows nothing was inserted.
    return !sameValue(before, after);
}

bool pasteInsert(std::string_view text) {
    auto& pasteboard = platform::desktop::desktop()->pasteboard();
    auto previous = pasteboard.string();
    pasteboard.clearContents();
    // Pressing Ctrl+V over a pasteboard we could not fill would paste something else.
    const bool sent = pasteboard.setString(text) && pressCtrlV();
    // The restore is scheduled even when the paste was not sent, so the previous contents come
    // back either way.
    scheduleRestore(std::move(previous));
    return sent;
}

bool keystrokeInsert(std::string_view text) {
    auto& keys = platform::desktop::desktop()->syntheticKeys();
    for (size_t i = 0; i < text.size();) {
        const char32_t scalar = platform::text::nextScalar(text, i);
        // Each scalar gets its own key-down and key-up pair on the A key, and unicodeString sets
        // the text each event types: "héllo" with a precomposed é makes five pairs.
        auto down = keys.makeKeyEvent(platform::desktop::VirtualKey::a, true);
        auto up = keys.makeKeyEvent(platform::desktop::VirtualKey::a, false);
        if (!down || !up) return false;
        down->unicodeString = up->unicodeString = utf16Of(scalar);
        // A failed post stops insertion at once, possibly after part of the text was already
        // typed.
        if (!keys.post(*down) || !keys.post(*up)) return false;
    }
    return true;
}

std::optional<std::string> stringAttribute(std::string_view name, platform::desktop::AccessibilityElement& element) {
    return platform::desktop::desktop()->accessibility().stringAttribute(element, name);
}

bool pressCtrlV() {
    auto& keys = platform::desktop::desktop()->syntheticKeys();
    auto down = keys.makeKeyEvent(platform::desktop::VirtualKey::v, true);
    auto up = keys.makeKeyEvent(platform::desktop::VirtualKey::v, false);
    if (!down || !up) return false;
    // Both events carry the Control flag, so the target sees the V press with Control held.
    down->flags = up->flags = platform::desktop::ModifierFlags::control;
    return keys.post(*down) && keys.post(*up);
}

}  // namespace morvane::TextInserter
