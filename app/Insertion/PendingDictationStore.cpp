/*
 * Holds the last saved dictation in one process-wide store behind a mutex, and copies each save
 * onto the pasteboard.
 */
#include "app/Insertion/PendingDictationStore.h"

#include <mutex>

#include "platform/desktop/Desktop.h"

namespace morvane::PendingDictationStore {
namespace {

struct Store {
    std::mutex lock;  // guards pending and the pasteboard write of a save
    std::optional<std::string> pending;
};

Store& store() {
    // A function-local static is built once, on first use, and its initialization is thread-safe.
    static Store instance;
    return instance;
}

}  // namespace

void save(std::string_view text) {
    auto& saved = store();
    // The lock is held through the pasteboard write, so two concurrent saves cannot leave pending
    // and the pasteboard holding different texts.
    std::lock_guard lock(saved.lock);
    saved.pending = std::string(text);
    auto& pasteboard = platform::desktop::desktop()->pasteboard();
    pasteboard.clearContents();
    pasteboard.setString(text);
}

std::optional<std::string> pending() {
    auto& saved = store();
    std::lock_guard lock(saved.lock);
    return saved.pending;
}

void reset() {
    auto& saved = store();
    std::lock_guard lock(saved.lock);
    saved.pending.reset();
}

}  // namespace morvane::PendingDictationStore
