/*
 * Implements fake desktop services for tests: key taps, synthetic key posting, a pasteboard and
 * accessibility. FakeKeyTaps keeps a shared record for each tap it creates, and deliver drives the
 * handlers of the live ones; the returned FakeTap only marks its record dead when destroyed.
 * FakeAccessibility keeps a list of watches that changeValue fires and that observation objects
 * remove on destruction. The fakes record calls so tests can assert on them, and ScopedFakeDesktop
 * installs the fake desktop for its lifetime.
 */
#include "tests/support/desktop/FakeDesktop.h"

#include <algorithm>
#include <utility>

namespace tessaro::testing {
namespace {

using platform::desktop::KeyEvent;
using platform::desktop::KeyEventType;
using platform::desktop::KeyTapDecision;

class FakeTap final : public platform::desktop::KeyTap {
public:
    // allowsEnable is held by reference, so enable() answers with the owner's flag as it stands at
    // that call, not as it was at creation.
    FakeTap(std::shared_ptr<FakeKeyTaps::Tap> tap, const bool& allowsEnable)
        : tap_(std::move(tap)), allowsEnable_(allowsEnable) {}
    // The record stays in the owner's list; marking it dead is what stops deliver from reaching
    // it.
    ~FakeTap() override { tap_->isAlive = false; }
    bool enable() override {
        ++tap_->enableCalls;
        return allowsEnable_;
    }

private:
    std::shared_ptr<FakeKeyTaps::Tap> tap_;
    const bool& allowsEnable_;
};

bool isDisabledNotification(KeyEventType type) {
    return type == KeyEventType::tapDisabledByTimeout || type == KeyEventType::tapDisabledByUserInput;
}

}  // namespace

// attempts counts refused calls too; with allowsTaps false, no record is made.
std::unique_ptr<platform::desktop::KeyTap> FakeKeyTaps::listen(uint64_t eventMask, ListenHandler handler) {
    ++attempts;
    if (!allowsTaps) return nullptr;
    auto tap = std::make_shared<Tap>();
    tap->eventMask = eventMask;
    tap->listenHandler = std::move(handler);
    taps_.push_back(tap);
    return std::make_unique<FakeTap>(tap, allowsEnable);
}

std::unique_ptr<platform::desktop::KeyTap> FakeKeyTaps::filter(const platform::desktop::Hotkey& hotkey,
                                                               uint64_t eventMask, FilterHandler handler) {
    ++attempts;
    if (!allowsTaps) return nullptr;
    auto tap = std::make_shared<Tap>();
    tap->isFilter = true;
    tap->hotkey = hotkey;
    tap->eventMask = eventMask;
    tap->filterHandler = std::move(handler);
    taps_.push_back(tap);
    return std::make_unique<FakeTap>(tap, allowsEnable);
}

// The event goes to every live tap whose mask has the bit for its type, and both disabled
// notifications reach all live taps whatever their mask. Every matching filter sees the event, and
// a consume from any one of them makes the result consume.
KeyTapDecision FakeKeyTaps::deliver(const KeyEvent& event) {
    KeyTapDecision decision = KeyTapDecision::pass;
    // A handler may destroy its tap; the copies keep the call safe.
    for (const auto& tap : liveTaps()) {
        if (!isDisabledNotification(event.type) && !(tap->eventMask & platform::desktop::eventMaskBit(event.type)))
            continue;
        if (tap->isFilter) {
            // The handler is copied before the call, so the function object lives through it even
            // if the handler replaces its own.
            const auto handler = tap->filterHandler;
            if (handler(event) == KeyTapDecision::consume) decision = KeyTapDecision::consume;
        } else {
            const auto handler = tap->listenHandler;
            handler(event);
        }
    }
    return decision;
}

std::vector<std::shared_ptr<FakeKeyTaps::Tap>> FakeKeyTaps::liveTaps() const {
    std::vector<std::shared_ptr<Tap>> live;
    for (const auto& tap : taps_)
        if (tap->isAlive) live.push_back(tap);
    return live;
}

std::optional<platform::desktop::SyntheticKeyEvent> FakeSyntheticKeys::makeKeyEvent(uint16_t keyCode,
                                                                                   bool isKeyDown) {
    if (!isAvailable) return std::nullopt;
    platform::desktop::SyntheticKeyEvent event;
    event.keyCode = keyCode;
    event.isKeyDown = isKeyDown;
    return event;
}

bool FakeSyntheticKeys::post(const platform::desktop::SyntheticKeyEvent& event) {
    // With postsBeforeFailure 2, the first two posts succeed and every later one fails; failed
    // posts are not added to posted.
    if (postsBeforeFailure && posted.size() >= *postsBeforeFailure) return false;
    // A key in unpostableKeys fails only when the event carries no text.
    if (event.unicodeString.empty() && unpostableKeys.contains(event.keyCode)) return false;
    posted.push_back(event);
    return true;
}

std::optional<std::string> FakePasteboard::string() { return text; }

// Every clear is recorded, and it also drops the other-content flag.
void FakePasteboard::clearContents() {
    operations.push_back("clear");
    text.reset();
    holdsOtherContent = false;
}

bool FakePasteboard::setString(std::string_view value) {
    if (!isWritable) return false;
    operations.push_back("set:" + std::string(value));
    text = std::string(value);
    return true;
}

bool FakeAccessibility::isProcessTrusted(bool prompt) {
    trustChecks.push_back(prompt);
    return isTrusted;
}

std::optional<std::string> FakeAccessibility::stringAttribute(platform::desktop::AccessibilityElement& element,
                                                              std::string_view name) {
    // Precondition: the element is a FakeAccessibilityElement, as the static_cast assumes.
    auto& fake = static_cast<FakeAccessibilityElement&>(element);
    auto found = fake.attributes.find(name);
    if (found == fake.attributes.end()) return std::nullopt;
    return found->second;
}

bool FakeAccessibility::setStringAttribute(platform::desktop::AccessibilityElement& element, std::string_view name,
                                           std::string_view value) {
    auto& fake = static_cast<FakeAccessibilityElement&>(element);
    // Only AXSelectedText can be set; the write is logged before any per-element hook decides the
    // result.
    if (name != "AXSelectedText") return false;
    writes.emplace_back(value);
    if (fake.onSetSelectedText) return fake.onSetSelectedText(fake, value);
    // Without a hook, the text is appended to the end of AXValue, ignoring the caret, and the call
    // succeeds even when there is no AXValue.
    auto found = fake.attributes.find("AXValue");
    if (found != fake.attributes.end()) found->second += value;
    return true;
}

std::optional<int64_t> FakeAccessibility::selectedRangeLocation(platform::desktop::AccessibilityElement& element) {
    return static_cast<FakeAccessibilityElement&>(element).caret;
}

std::optional<platform::desktop::ElementFrame> FakeAccessibility::frame(
    platform::desktop::AccessibilityElement& element) {
    return static_cast<FakeAccessibilityElement&>(element).frame;
}

std::optional<int64_t> FakeAccessibility::processId(platform::desktop::AccessibilityElement& element) {
    return static_cast<FakeAccessibilityElement&>(element).processId;
}

class FakeAccessibility::Observation final : public platform::desktop::AccessibilityObservation {
public:
    Observation(FakeAccessibility& owner, std::shared_ptr<Watch> watch) : owner_(owner), watch_(std::move(watch)) {}
    // Ending an observation removes its watch from the owner, and that list is what
    // liveObservations counts.
    ~Observation() override { std::erase(owner_.watches_, watch_); }

private:
    FakeAccessibility& owner_;
    std::shared_ptr<Watch> watch_;
};

std::unique_ptr<platform::desktop::AccessibilityObservation> FakeAccessibility::observeValueChanges(
    platform::desktop::AccessibilityElement& element, std::function<void()> handler) {
    auto& fake = static_cast<FakeAccessibilityElement&>(element);
    if (!fake.isObservable) return nullptr;
    auto watch = std::make_shared<Watch>(Watch{&fake, std::move(handler)});
    watches_.push_back(watch);
    return std::make_unique<Observation>(*this, std::move(watch));
}

void FakeAccessibility::changeValue(FakeAccessibilityElement& element, std::string value) {
    element.attributes["AXValue"] = std::move(value);
    // A handler may end its own observation: call from a copy.
    const auto watches = watches_;
    for (const auto& watch : watches)
        if (watch->element == &element && std::ranges::find(watches_, watch) != watches_.end()) watch->handler();
}

size_t FakeAccessibility::liveObservations() const { return watches_.size(); }

// desktop_ is initialized first, so setDesktop installs it; previous_ holds what it replaced, and
// the destructor puts that back.
ScopedFakeDesktop::ScopedFakeDesktop()
    : desktop_(std::make_shared<FakeDesktop>()), previous_(platform::desktop::setDesktop(desktop_)) {}

ScopedFakeDesktop::~ScopedFakeDesktop() { platform::desktop::setDesktop(previous_); }

}  // namespace tessaro::testing
