#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::desktop {

// An element of another application's user interface, as the accessibility interface hands it
// out. Attributes are named as the application names them ("AXValue", "AXSelectedText").
class AccessibilityElement {
public:
    virtual ~AccessibilityElement() = default;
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
};

}  // namespace platform::desktop
