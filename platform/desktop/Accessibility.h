#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::desktop {

// An element of another application's user interface, as the accessibility interface hands it
// out. Attributes are named as the application names them ("AXValue", "AXSelectedText",
// "AXRole", "AXSubrole"); a password field has the role "AXSecureTextField".
class AccessibilityElement {
public:
    virtual ~AccessibilityElement() = default;
};

// A rectangle on the screen: origin at the top-left corner of the primary screen, y downwards.
struct ElementFrame {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const ElementFrame&) const = default;
};

// A registration for an element's value changes; destroying it ends the notifications.
class AccessibilityObservation {
public:
    virtual ~AccessibilityObservation() = default;
};

// The accessibility interface. Every failure reads as nothing; nothing here throws. Called on
// the run loop the service was made for.
class Accessibility {
public:
    virtual ~Accessibility() = default;
    // Whether this process may use the interface; with prompt, the user is asked when it may
    // not. Never waits for the user.
    virtual bool isProcessTrusted(bool prompt) = 0;
    // The element with the keyboard focus, read afresh.
    virtual std::shared_ptr<AccessibilityElement> focusedElement() = 0;
    // The attribute's value when it is text.
    virtual std::optional<std::string> stringAttribute(AccessibilityElement& element, std::string_view name) = 0;
    // Sets a text attribute; false when the element refused it or the call failed.
    virtual bool setStringAttribute(AccessibilityElement& element, std::string_view name, std::string_view value) = 0;
    // Where the selection (or the caret) begins, in Unicode scalars from the start of the value.
    virtual std::optional<int64_t> selectedRangeLocation(AccessibilityElement& element) = 0;
    virtual std::optional<ElementFrame> frame(AccessibilityElement& element) = 0;
    // The process id of the application the element belongs to.
    virtual std::optional<int64_t> processId(AccessibilityElement& element) = 0;
    // Whether both handles name the same element of the same application.
    virtual bool isSameElement(AccessibilityElement& a, AccessibilityElement& b) = 0;
    // Calls the handler on the service's run loop whenever the element's value changes; nothing
    // when the element cannot be watched.
    virtual std::unique_ptr<AccessibilityObservation> observeValueChanges(AccessibilityElement& element,
                                                                          std::function<void()> handler) = 0;
};

}  // namespace platform::desktop
