/*
 * Forwards both questions to the accessibility interface of the process's desktop and returns its
 * answers as they come, with no caching or checks of its own.
 */
#include "app/Accessibility/FocusLocator.h"

#include "platform/desktop/Desktop.h"

namespace morvane::FocusLocator {

std::shared_ptr<platform::desktop::AccessibilityElement> focusedElement() {
    return platform::desktop::desktop()->accessibility().focusedElement();
}

std::optional<platform::desktop::ElementFrame> elementFrame(platform::desktop::AccessibilityElement& element) {
    return platform::desktop::desktop()->accessibility().frame(element);
}

}  // namespace morvane::FocusLocator
