#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/desktop/Desktop.h"

namespace tessaro::testing {

// Key taps the test makes refuse, disable and feed with events.
class FakeKeyTaps final : public platform::desktop::KeyTaps {
public:
    struct Tap {
        bool isFilter = false;
        platform::desktop::Hotkey hotkey;
        uint64_t eventMask = 0;
        ListenHandler listenHandler;
        FilterHandler filterHandler;
        bool isAlive = true;
        int enableCalls = 0;
    };

    bool allowsTaps = true;    // creation fails while false
    bool allowsEnable = true;  // enable() fails while false
    int attempts = 0;          // creation attempts, failed ones included

    std::unique_ptr<platform::desktop::KeyTap> listen(uint64_t eventMask, ListenHandler handler) override;
    std::unique_ptr<platform::desktop::KeyTap> filter(const platform::desktop::Hotkey& hotkey, uint64_t eventMask,
                                                      FilterHandler handler) override;

    // Hands the event to every live tap whose mask wants it (tap-disabled notifications to all);
    // consume when a filter consumed it.
    platform::desktop::KeyTapDecision deliver(const platform::desktop::KeyEvent& event);
    std::vector<std::shared_ptr<Tap>> liveTaps() const;

private:
    std::vector<std::shared_ptr<Tap>> taps_;
};

// Records what is posted; can refuse to make events or to post some keys.
class FakeSyntheticKeys final : public platform::desktop::SyntheticKeys {
public:
    bool isAvailable = true;                  // makeKeyEvent gives nothing while false
    std::set<uint16_t> unpostableKeys;        // posting these key codes (without text) fails
    std::optional<size_t> postsBeforeFailure; // when set, posts after this many fail
    std::vector<platform::desktop::SyntheticKeyEvent> posted;

    std::optional<platform::desktop::SyntheticKeyEvent> makeKeyEvent(uint16_t keyCode, bool isKeyDown) override;
    bool post(const platform::desktop::SyntheticKeyEvent& event) override;
};

// A plain-text pasteboard that can also hold "other content" (an image, say).
class FakePasteboard final : public platform::desktop::Pasteboard {
public:
    std::optional<std::string> text;
    bool holdsOtherContent = false;
    bool isWritable = true;
    std::vector<std::string> operations;  // "clear", "set:<text>", in order

    std::optional<std::string> string() override;
    void clearContents() override;
    bool setString(std::string_view value) override;
};

// An element whose attributes are texts; writing "AXSelectedText" runs onSetSelectedText.
class FakeAccessibilityElement final : public platform::desktop::AccessibilityElement {
public:
    std::map<std::string, std::string, std::less<>> attributes;
    // Default: the value (if any) gets the text appended.
    std::function<bool(FakeAccessibilityElement&, std::string_view)> onSetSelectedText;
    std::optional<int64_t> caret;  // in Unicode scalars
    std::optional<platform::desktop::ElementFrame> frame;
    std::optional<int64_t> processId = 4242;
    bool isObservable = true;  // observeValueChanges gives nothing while false
};

class FakeAccessibility final : public platform::desktop::Accessibility {
public:
    bool isTrusted = true;
    std::vector<bool> trustChecks;  // the prompt flag of each check
    std::shared_ptr<FakeAccessibilityElement> focused;
    std::vector<std::string> writes;  // the texts written as selected text

    bool isProcessTrusted(bool prompt) override;
    std::shared_ptr<platform::desktop::AccessibilityElement> focusedElement() override { return focused; }
    std::optional<std::string> stringAttribute(platform::desktop::AccessibilityElement& element,
                                               std::string_view name) override;
    bool setStringAttribute(platform::desktop::AccessibilityElement& element, std::string_view name,
                            std::string_view value) override;
    std::optional<int64_t> selectedRangeLocation(platform::desktop::AccessibilityElement& element) override;
    std::optional<platform::desktop::ElementFrame> frame(platform::desktop::AccessibilityElement& element) override;
    std::optional<int64_t> processId(platform::desktop::AccessibilityElement& element) override;
    bool isSameElement(platform::desktop::AccessibilityElement& a, platform::desktop::AccessibilityElement& b) override {
        return &a == &b;
    }
    std::unique_ptr<platform::desktop::AccessibilityObservation> observeValueChanges(
        platform::desktop::AccessibilityElement& element, std::function<void()> handler) override;

    // Sets the element's value as a user would and notifies its live observations.
    void changeValue(FakeAccessibilityElement& element, std::string value);
    // Observations not yet destroyed.
    size_t liveObservations() const;

private:
    struct Watch {
        FakeAccessibilityElement* element;
        std::function<void()> handler;
    };
    class Observation;
    std::vector<std::shared_ptr<Watch>> watches_;
};

class FakePermissions final : public platform::desktop::Permissions {
public:
    bool isListenAccessGranted = true;
    int requests = 0;
    bool preflightListenEventAccess() override { return isListenAccessGranted; }
    void requestListenEventAccess() override { ++requests; }
};

class FakeDesktop final : public platform::desktop::Desktop {
public:
    FakeKeyTaps taps;
    FakeSyntheticKeys keys;
    FakePasteboard board;
    FakeAccessibility access;
    FakePermissions grants;

    platform::desktop::KeyTaps& keyTaps() override { return taps; }
    platform::desktop::SyntheticKeys& syntheticKeys() override { return keys; }
    platform::desktop::Pasteboard& pasteboard() override { return board; }
    platform::desktop::Accessibility& accessibility() override { return access; }
    platform::desktop::Permissions& permissions() override { return grants; }
};

// Installs a fresh fake as the process's desktop for a scope; the one before comes back on
// destruction.
class ScopedFakeDesktop {
public:
    ScopedFakeDesktop();
    ~ScopedFakeDesktop();
    ScopedFakeDesktop(const ScopedFakeDesktop&) = delete;
    ScopedFakeDesktop& operator=(const ScopedFakeDesktop&) = delete;

    FakeDesktop& desktop() { return *desktop_; }

private:
    std::shared_ptr<FakeDesktop> desktop_;
    std::shared_ptr<platform::desktop::Desktop> previous_;
};

}  // namespace tessaro::testing
