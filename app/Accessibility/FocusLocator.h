#pragma once

#include <memory>
#include <optional>

#include "platform/desktop/Accessibility.h"

// The two accessibility questions of the whole application, asked of the process's desktop on
// the main thread. Every failure reads as nothing.
namespace morvane::FocusLocator {

// The element with the keyboard focus, read afresh on every call.
std::shared_ptr<platform::desktop::AccessibilityElement> focusedElement();
// Where the element lies, in the accessibility interface's screen coordinates.
std::optional<platform::desktop::ElementFrame> elementFrame(platform::desktop::AccessibilityElement& element);

}  // namespace morvane::FocusLocator
