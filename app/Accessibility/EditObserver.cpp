/*
 * Watches the focused text field after an accessibility insertion and reports the user's
 * correction of the inserted text. beginWatching stores the field's value, the inserted text and
 * the character index where that text starts, then subscribes to value changes and starts a window
 * timer. Each change restarts a debounce timer whose expiry calls settle. settle compares the
 * current value with the baseline and, when every difference lies inside the inserted span, passes
 * the old and the new span to the callback. Every outcome of settle, a failed setup and the
 * window's expiry end the watch through teardown. Timers and the change handler hold the observer
 * only weakly.
 */
#include "app/Accessibility/EditObserver.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "app/Accessibility/FocusLocator.h"
#include "app/AppLog.h"
#include "platform/desktop/Desktop.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Normalization.h"
#include "platform/text/Utf8.h"

namespace morvane {
namespace {

// This is the upper bound, in user-perceived characters, on both the inserted text and its
// replacement; longer edits are not attributed.
constexpr int64_t editObserverMaxCharacters = 512;

using Characters = std::vector<std::string_view>;

// Byte-equal text returns before the canonical comparison, which also matches the composed and
// decomposed forms of one character.
bool sameCharacter(std::string_view a, std::string_view b) {
    return a == b || platform::text::canonicallyEqual(a, b);
}

bool sameCharacters(const Characters& a, size_t aFrom, const Characters& b, size_t bFrom, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (!sameCharacter(a[aFrom + i], b[bFrom + i])) return false;
    return true;
}

// The characters [from, to) of text, as one piece of it (the views point into text).
std::string joined(std::string_view text, const Characters& characters, size_t from, size_t to) {
    // Offsets come from pointer differences, so every view in characters must lie inside text. An
    // empty range returns early, before characters[to - 1] is touched.
    if (from >= to) return {};
    const auto begin = static_cast<size_t>(characters[from].data() - text.data());
    const auto end = static_cast<size_t>(characters[to - 1].data() + characters[to - 1].size() - text.data());
    return std::string(text.substr(begin, end - begin));
}

}  // namespace

EditObserver& EditObserver::shared() {
    // This function-local static is made once, on the first call, and never released, so weak
    // references taken from it can always be locked.
    static const std::shared_ptr<EditObserver> instance = make();
    return *instance;
}

std::shared_ptr<EditObserver> EditObserver::make() {
    std::shared_ptr<EditObserver> observer(new EditObserver());
    observer->startedAt_ = platform::system::mainRunLoop()->now();
    return observer;
}

void EditObserver::log(std::string_view message) { logLine(std::string("edit-observer: ") + std::string(message)); }

void EditObserver::beginWatching(std::string_view inserted, TextInserter::Method method,
                                 std::optional<std::string> contextApp, Emit emit) {
    teardown();
    if (method != TextInserter::Method::ax) {
        log("not armed: insertion was via " + std::string(TextInserter::logName(method)) + ", not ax");
        return;
    }
    if (inserted.empty()) return;
    auto element = FocusLocator::focusedElement();
    if (!element) {
        log("not armed: no focused element");
        return;
    }
    if (isSecure(*element)) {
        log("not armed: secure field");
        return;
    }
    auto value = TextInserter::stringAttribute("AXValue", *element);
    if (!value) {
        log("not armed: focused element exposes no AXValue (web/Electron view?)");
        return;
    }
    const auto location = selectedRangeLocation(*element);
    // Without a selection range, the caret is taken to be at the end of the value.
    const int64_t caret = location ? caretCharacterIndex(*value, *location)
                                   : static_cast<int64_t>(platform::text::graphemeCount(*value));

    element_ = std::move(element);
    baseline_ = std::move(*value);
    inserted_ = std::string(inserted);
    // Assumes the inserted text ends at the caret, and clamps at 0 when the caret lies nearer the
    // start than the text is long.
    insertionStart_ = std::max<int64_t>(0, caret - static_cast<int64_t>(platform::text::graphemeCount(inserted)));
    method_ = "ax";
    contextApp_ = std::move(contextApp);
    startedAt_ = platform::system::mainRunLoop()->now();
    emit_ = std::move(emit);

    if (startObserving(*element_)) {
        log("armed for " + contextApp_.value_or("?") + " — edit a word within 30s");
        startWindowTimer();
    } else {
        log("not armed: AXObserver setup failed");
        teardown();
    }
}

bool EditObserver::startObserving(platform::desktop::AccessibilityElement& element) {
    auto& accessibility = platform::desktop::desktop()->accessibility();
    if (!accessibility.processId(element)) return false;
    // The handler holds the observer weakly: a watch must not keep it alive.
    auto observation = accessibility.observeValueChanges(element, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->valueChanged();
    });
    if (!observation) return false;
    observer_ = std::move(observation);
    return true;
}

void EditObserver::startWindowTimer() {
    const auto window = std::chrono::duration_cast<platform::system::RunLoop::Clock::duration>(
        std::chrono::duration<double>(windowSeconds));
    windowTimer_ = platform::system::mainRunLoop()->scheduleTimer(window, false, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            log("window expired without an attributable edit");
            self->teardown();
        }
    });
}

void EditObserver::valueChanged() {
    log("observed a value change; debouncing " + std::to_string(debounceMillis) + "ms");
    // Each change cancels the pending settle, so settle runs only after debounceMillis pass with
    // no further change.
    debounceTimer_.invalidate();
    debounceTimer_ = platform::system::mainRunLoop()->scheduleTimer(
        std::chrono::milliseconds(debounceMillis), false, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->settle();
        });
}

void EditObserver::settle() {
    const auto focused = FocusLocator::focusedElement();
    std::optional<std::string> value;
    // Only the armed element counts, and only while it still has focus; otherwise the watch ends.
    if (element_ && focused && platform::desktop::desktop()->accessibility().isSameElement(*focused, *element_))
        value = TextInserter::stringAttribute("AXValue", *element_);
    if (!value) {
        log("settle skipped: focus/element lost");
        teardown();
        return;
    }
    if (auto correction = attributedEdit(baseline_, inserted_, insertionStart_, *value)) {
        log("emitting correction: \"" + correction->inserted + "\" -> \"" + correction->edited + "\"");
        const auto elapsed = platform::system::mainRunLoop()->now() - startedAt_;
        const auto elapsedMs =
            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1'000'000);
        // The callback may start another watch; this one ends first either way.
        auto emit = std::move(emit_);
        // These are copied so that the callback's arguments stay fixed even if the callback starts
        // a new watch that overwrites these fields.
        const auto contextApp = contextApp_;
        const auto method = method_;
        teardown();
        if (emit) emit(correction->inserted, correction->edited, contextApp, method, elapsedMs);
        return;
    }
    log("edit not attributable to our insertion region (ignored)");
    teardown();
}

void EditObserver::teardown() {
    debounceTimer_.invalidate();
    windowTimer_.invalidate();
    // Dropping the observation removes the notification.
    observer_.reset();
    element_.reset();
    emit_ = nullptr;
    baseline_.clear();
    inserted_.clear();
}

bool EditObserver::isSecure(platform::desktop::AccessibilityElement& element) {
    // Either the role or the subrole naming a secure text field is enough, and a missing attribute
    // compares unequal and so counts as not secure.
    for (const auto* name : {"AXRole", "AXSubrole"})
        if (TextInserter::stringAttribute(name, element) == "AXSecureTextField") return true;
    return false;
}

std::optional<int64_t> EditObserver::selectedRangeLocation(platform::desktop::AccessibilityElement& element) {
    return platform::desktop::desktop()->accessibility().selectedRangeLocation(element);
}

int64_t EditObserver::caretCharacterIndex(std::string_view value, int64_t caretScalars) {
    // The platform counts Unicode scalars; the attribution counts user-perceived characters, so
    // an emoji or a combining mark before the caret must count once.
    int64_t index = 0;
    int64_t scalars = 0;
    // Counts whole characters until the scalar count reaches the caret. For example, with the
    // value "é!", where é is e plus a combining accent, a caret at 2 scalars gives index 1,
    // because the first character covers both scalars; a caret at 1 also gives 1.
    for (const auto character : platform::text::graphemeClusters(value)) {
        if (scalars >= caretScalars) break;
        for (size_t i = 0; i < character.size();) {
            platform::text::nextScalar(character, i);
            ++scalars;
        }
        ++index;
    }
    return index;
}

std::optional<EditObserver::Correction> EditObserver::attributedEdit(std::string_view baseline,
                                                                     std::string_view inserted,
                                                                     int64_t insertionStart,
                                                                     std::string_view newValue) {
    // An edit is accepted only when the new value keeps the baseline's characters before the
    // insertion and after it, so all of the change lies in between.
    const Characters b = platform::text::graphemeClusters(baseline);
    const Characters i = platform::text::graphemeClusters(inserted);
    const Characters n = platform::text::graphemeClusters(newValue);
    const auto bCount = static_cast<int64_t>(b.size());
    const auto nCount = static_cast<int64_t>(n.size());
    const int64_t s = insertionStart;
    const int64_t e = s + static_cast<int64_t>(i.size());
    // The recorded span must lie within the baseline and still hold exactly the inserted
    // characters.
    if (s < 0 || e > bCount) return std::nullopt;
    if (!sameCharacters(b, static_cast<size_t>(s), i, 0, i.size())) return std::nullopt;
    if (platform::text::canonicallyEqual(newValue, baseline)) return std::nullopt;
    if (nCount < s || !sameCharacters(n, 0, b, 0, static_cast<size_t>(s))) return std::nullopt;
    // m is where the baseline's suffix must begin in the new value. For example, with baseline "ab
    // xy cd", "xy" inserted at 3 (so e = 5) and new value "ab xyz cd", bCount is 8, nCount is 9, m
    // = 9 - 3 = 6, and the edited text is "xyz".
    const int64_t m = nCount - (bCount - e);
    if (m < s) return std::nullopt;
    if (!sameCharacters(n, static_cast<size_t>(m), b, static_cast<size_t>(e), static_cast<size_t>(bCount - e)))
        return std::nullopt;
    // Both the old span and its replacement are bounded, while an emptied span (m == s) passes and
    // yields an empty edited string.
    if (static_cast<int64_t>(i.size()) > editObserverMaxCharacters || m - s > editObserverMaxCharacters)
        return std::nullopt;
    return Correction{std::string(inserted), joined(newValue, n, static_cast<size_t>(s), static_cast<size_t>(m))};
}

}  // namespace morvane
