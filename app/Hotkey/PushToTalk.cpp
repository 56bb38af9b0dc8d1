/*
 * Turns the events from one key tap into a single press and a single release callback for each
 * hold of the configured key. The constructor gives the binding a factory that listens for key
 * down, key up and modifier-flag changes, and start() lets the binding install the tap or keep
 * retrying. handle() tracks down_ so that each change of state fires once. It also sends the tap's
 * disabled notices back to the binding.
 */
#include "app/Hotkey/PushToTalk.h"

#include <utility>

#include "app/AppLog.h"
#include "platform/desktop/Desktop.h"

namespace morvane {
namespace {

using platform::desktop::eventMaskBit;
using platform::desktop::KeyEvent;
using platform::desktop::KeyEventType;

std::string_view boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

PushToTalk::PushToTalk(uint16_t keyCode, std::function<void()> onPress, std::function<void()> onRelease)
    : binding_("ptt",
               "failed to create push-to-talk event tap — grant Input Monitoring (and Accessibility) in System "
               "Settings → Privacy & Security; it binds automatically once granted",
               [this] {
                   // Ordinary keys arrive as down and up events; modifier keys arrive only as flag
                   // changes, so all three kinds are requested.
                   const uint64_t mask = eventMaskBit(KeyEventType::keyDown) | eventMaskBit(KeyEventType::keyUp) |
                                         eventMaskBit(KeyEventType::flagsChanged);
                   return platform::desktop::desktop()->keyTaps().listen(
                       mask, [this](const KeyEvent& event) { handle(event); });
               }),
      keyCode_(keyCode),
      onPress_(std::move(onPress)),
      onRelease_(std::move(onRelease)) {}

void PushToTalk::start() { binding_.start(); }

void PushToTalk::handle(const KeyEvent& event) {
    // These notices are checked before the key-code filter, so they always reach the binding
    // whatever key code they carry.
    if (event.type == KeyEventType::tapDisabledByTimeout || event.type == KeyEventType::tapDisabledByUserInput) {
        binding_.reenable(event.type);
        return;
    }
    if (event.keyCode != keyCode_) return;
    switch (event.type) {
    case KeyEventType::keyDown:
        // Repeated key downs of a held key fire nothing more.
        if (!down_) {
            logLine("ptt keyDown");
            down_ = true;
            firePress();
        }
        break;
    case KeyEventType::keyUp:
        if (down_) {
            logLine("ptt keyUp");
            down_ = false;
            fireRelease();
        }
        break;
    case KeyEventType::flagsChanged: {
        // The Option flag stays set while the other Option key is held, so the release waits
        // for both.
        const bool isDown = (event.flags & platform::desktop::ModifierFlags::option) != 0;
        logLine(std::string("ptt flagsChanged: isDown=") + std::string(boolText(isDown)) +
                " me.down=" + std::string(boolText(down_)));
        // Only a change of state fires. A flag event whose Option state matches down_ (for example
        // isDown=true with down_=true) does nothing.
        if (isDown && !down_) {
            down_ = true;
            firePress();
        } else if (!isDown && down_) {
            down_ = false;
            fireRelease();
        }
        break;
    }
    default: break;
    }
}

void PushToTalk::firePress() {
    logLine("ptt firePress");
    onPress_();
}

void PushToTalk::fireRelease() {
    logLine("ptt fireRelease");
    onRelease_();
}

}  // namespace morvane
