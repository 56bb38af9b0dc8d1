#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/Insertion/TextInserter.h"
#include "platform/desktop/Accessibility.h"
#include "platform/system/RunLoop.h"

namespace morvane {

// Watches the field that just received a dictation through the accessibility interface; when
// the user corrects the inserted words and then leaves the field alone, hands the correction to
// the callback, at most once per insertion. Main thread only; timers run on the main run loop.
class EditObserver : public std::enable_shared_from_this<EditObserver> {
public:
    // inserted text, edited text, context application, method name, milliseconds since arming
    using Emit = std::function<void(const std::string& inserted, const std::string& edited,
                                    const std::optional<std::string>& contextApp, const std::string& method,
                                    uint64_t elapsedMs)>;
    struct Correction {
        std::string inserted;
        std::string edited;
        bool operator==(const Correction&) const = default;
    };

    // The process's one observer, made on first use.
    static EditObserver& shared();
    // A separate observer (tests); timers hold it weakly, so it must live in a shared_ptr.
    static std::shared_ptr<EditObserver> make();

    void beginWatching(std::string_view inserted, TextInserter::Method method, std::optional<std::string> contextApp,
                       Emit emit);
    // Ends any watch at once, silently.
    void teardown();
    bool isArmed() const { return element_ != nullptr; }

    // The correction when newValue differs from baseline only inside the inserted span that
    // begins insertionStart user-perceived characters into baseline.
    static std::optional<Correction> attributedEdit(std::string_view baseline, std::string_view inserted,
                                                    int64_t insertionStart, std::string_view newValue);
    // Where the caret lies in user-perceived characters, given in Unicode scalars.
    static int64_t caretCharacterIndex(std::string_view value, int64_t caretScalars);
    // "edit-observer: ", the message and a newline on standard error.
    static void log(std::string_view message);

    const double windowSeconds = 30.0;
    const int64_t debounceMillis = 1500;

private:
    EditObserver() = default;

    bool startObserving(platform::desktop::AccessibilityElement& element);
    void startWindowTimer();
    void valueChanged();
    void settle();
    static bool isSecure(platform::desktop::AccessibilityElement& element);
    static std::optional<int64_t> selectedRangeLocation(platform::desktop::AccessibilityElement& element);

    std::unique_ptr<platform::desktop::AccessibilityObservation> observer_;
    std::shared_ptr<platform::desktop::AccessibilityElement> element_;
    std::string baseline_;
    std::string inserted_;
    int64_t insertionStart_ = 0;
    std::string method_;
    std::optional<std::string> contextApp_;
    platform::system::RunLoop::Clock::time_point startedAt_ = platform::system::RunLoop::Clock::now();
    Emit emit_;
    platform::system::RunLoopSource windowTimer_;
    platform::system::RunLoopSource debounceTimer_;
};

}  // namespace morvane
