#include "platform/desktop/X11/X11KeyTaps.h"

#include <array>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include "platform/desktop/X11/X11Display.h"

namespace platform::desktop::x11 {
namespace {

using system::IoEvents;
using system::RunLoop;
using system::RunLoopSource;

// One tap's connection and its watch on the run loop. Shared with the watch, so that a handler
// that destroys its tap does not pull the connection from under the call in progress.
class TapConnection : public std::enable_shared_from_this<TapConnection> {
public:
    TapConnection(std::string displayName, std::shared_ptr<RunLoop> loop, uint64_t eventMask)
        : displayName_(std::move(displayName)), loop_(std::move(loop)), eventMask_(eventMask) {}
    virtual ~TapConnection() = default;

    // Opens the connection and installs the tap; false, with nothing left open, when it cannot.
    bool open() {
        auto display = openDisplay(displayName_);
        if (!display) return false;
        if (!install(display.get())) return false;
        display_ = std::move(display);
        std::weak_ptr<TapConnection> weak = weak_from_this();
        watch_ = loop_->watchFileDescriptor(ConnectionNumber(display_.get()), IoEvents::readable, [weak](unsigned) {
            if (auto self = weak.lock()) self->drain();
        });
        drain();  // events Xlib already read while installing
        return true;
    }

    bool isOpen() const { return display_ != nullptr; }

    void close() {
        closed_ = true;
        watch_.invalidate();
        display_.reset();
    }

protected:
    virtual bool install(Display* display) = 0;
    virtual void handle(Display* display, XEvent& event) = 0;
    virtual void reportDisabled() = 0;

    bool wants(KeyEventType type) const { return (eventMask_ & eventMaskBit(type)) != 0; }
    bool isClosed() const { return closed_; }

private:
    void drain() {
        const auto keepAlive = shared_from_this();
        Display* display = display_.get();
        while (display && !closed_ && !isConnectionLost(display) && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
            handle(display, event);
        }
        if (display && !closed_ && isConnectionLost(display)) {
            // The server went away or dropped us: the tap is off until enabled again.
            watch_.invalidate();
            display_.reset();
            reportDisabled();
        }
    }

    const std::string displayName_;
    const std::shared_ptr<RunLoop> loop_;
    const uint64_t eventMask_;
    DisplayPtr display_;
    RunLoopSource watch_;
    bool closed_ = false;
};

constexpr KeyEvent disabledEvent{KeyEventType::tapDisabledByTimeout, 0, 0, false};

class ListenConnection final : public TapConnection {
public:
    ListenConnection(std::string displayName, std::shared_ptr<RunLoop> loop, uint64_t eventMask,
                     KeyTaps::ListenHandler handler)
        : TapConnection(std::move(displayName), std::move(loop), eventMask), handler_(std::move(handler)) {}

private:
    bool install(Display* display) override {
        int event = 0, error = 0;
        if (!XQueryExtension(display, "XInputExtension", &opcode_, &event, &error)) return false;
        // Raw events reach every client during other clients' grabs from version 2.1 on.
        int major = 2, minor = 2;
        if (XIQueryVersion(display, &major, &minor) != Success || (major == 2 && minor < 1)) return false;
        std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
        XISetMask(bits.data(), XI_RawKeyPress);
        XISetMask(bits.data(), XI_RawKeyRelease);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
        ErrorTrap trap(display);
        XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
        if (trap.sync() != 0 || isConnectionLost(display)) return false;
        // Modifiers already held count from the start.
        held_.clear();
        std::array<char, 32> keys{};
        XQueryKeymap(display, keys.data());
        for (unsigned keycode = 8; keycode < 256; ++keycode) {
            if (!(keys[keycode / 8] & (1 << (keycode % 8)))) continue;
            if (auto modifier = modifierKey(keysymOfKeycode(display, keycode))) held_[keycode] = modifier->flag;
        }
        return true;
    }

    void handle(Display* display, XEvent& event) override {
        XGenericEventCookie* cookie = &event.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != opcode_ || !XGetEventData(display, cookie)) return;
        std::optional<KeyEvent> translated;
        if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
            const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
            translated = translate(display, static_cast<unsigned>(raw->detail), cookie->evtype == XI_RawKeyPress,
                                   (raw->flags & XIKeyRepeat) != 0);
        }
        XFreeEventData(display, cookie);
        if (translated && wants(translated->type)) {
            const auto handler = handler_;
            handler(*translated);
        }
    }

    KeyEvent translate(Display* display, unsigned keycode, bool isPress, bool isRepeat) {
        const KeySym keysym = keysymOfKeycode(display, keycode);
        KeyEvent event;
        event.keyCode = virtualKeyForKeysym(keysym);
        event.isRepeat = isRepeat;
        if (auto modifier = modifierKey(keysym)) {
            if (isPress) {
                held_[keycode] = modifier->flag;
            } else {
                held_.erase(keycode);
            }
            event.type = KeyEventType::flagsChanged;
        } else {
            event.type = isPress ? KeyEventType::keyDown : KeyEventType::keyUp;
        }
        for (const auto& [code, flag] : held_) event.flags |= flag;
        return event;
    }

    void reportDisabled() override {
        held_.clear();
        const auto handler = handler_;
        handler(disabledEvent);
    }

    const KeyTaps::ListenHandler handler_;
    int opcode_ = 0;
    std::map<unsigned, uint64_t> held_;  // modifier keys down -> the flag each sets
};

class FilterConnection final : public TapConnection {
public:
    FilterConnection(std::string displayName, std::shared_ptr<RunLoop> loop, uint64_t eventMask, Hotkey hotkey,
                     KeyTaps::FilterHandler handler, std::shared_ptr<PendingGrab> pending)
        : TapConnection(std::move(displayName), std::move(loop), eventMask),
          hotkey_(hotkey),
          handler_(std::move(handler)),
          pending_(std::move(pending)) {}

private:
    bool install(Display* display) override {
        masks_ = ModifierMasks::read(display);
        const KeySym keysym = keysymForVirtualKey(hotkey_.keyCode);
        keycode_ = keysym == NoSymbol ? 0 : XKeysymToKeycode(display, keysym);
        if (keycode_ == 0) return false;
        unsigned required = 0;
        if (hotkey_.modifierFlags & ModifierFlags::shift) required |= ShiftMask;
        if (hotkey_.modifierFlags & ModifierFlags::control) required |= ControlMask;
        if (hotkey_.modifierFlags & ModifierFlags::command) {
            if (masks_.super == 0) return false;
            required |= masks_.super;
        }
        std::vector<unsigned> bases{required};
        if (hotkey_.modifierFlags & ModifierFlags::option) {
            // Either Alt, or AltGr where the layout makes right Alt a level-three shift.
            if (masks_.alt == 0) return false;
            bases = {required | masks_.alt};
            if (masks_.level3 != 0) bases.push_back(required | masks_.level3);
        }
        std::vector<unsigned> locks{0, LockMask};
        if (masks_.numLock != 0) locks.insert(locks.end(), {masks_.numLock, masks_.numLock | LockMask});
        ErrorTrap trap(display);
        for (unsigned base : bases)
            for (unsigned lock : locks)
                XGrabKey(display, keycode_, base | lock, DefaultRootWindow(display), False, GrabModeAsync,
                         GrabModeSync);
        // Another client holding one of the combinations answers BadAccess; closing the
        // connection drops the grabs that did succeed.
        return trap.sync() == 0 && !isConnectionLost(display);
    }

    void handle(Display* display, XEvent& event) override {
        if (event.type != KeyPress || event.xkey.keycode != keycode_) return;
        KeyEvent translated;
        translated.type = KeyEventType::keyDown;
        translated.keyCode = virtualKeyForKeysym(keysymOfKeycode(display, keycode_));
        translated.flags = masks_.flags(event.xkey.state);
        bool settled = false;
        auto settle = [&](KeyTapDecision decision) {
            if (settled || isClosed() || isConnectionLost(display)) return;
            settled = true;
            if (decision == KeyTapDecision::consume) {
                XAllowEvents(display, AsyncKeyboard, CurrentTime);
                // Ending the grab now lets each repeated press be decided on its own.
                XUngrabKeyboard(display, CurrentTime);
            } else {
                XAllowEvents(display, ReplayKeyboard, CurrentTime);
            }
            XSync(display, False);
        };
        KeyTapDecision decision = KeyTapDecision::pass;
        if (wants(KeyEventType::keyDown)) {
            pending_->consume = [&] { settle(KeyTapDecision::consume); };
            const auto handler = handler_;
            decision = handler(translated);
            pending_->consume = nullptr;
        }
        settle(decision);
    }

    void reportDisabled() override {
        const auto handler = handler_;
        handler(disabledEvent);
    }

    const Hotkey hotkey_;
    const KeyTaps::FilterHandler handler_;
    const std::shared_ptr<PendingGrab> pending_;
    ModifierMasks masks_;
    unsigned keycode_ = 0;
};

class X11Tap final : public KeyTap {
public:
    explicit X11Tap(std::shared_ptr<TapConnection> connection) : connection_(std::move(connection)) {}
    ~X11Tap() override { connection_->close(); }
    bool enable() override { return connection_->isOpen() || connection_->open(); }

private:
    std::shared_ptr<TapConnection> connection_;
};

std::unique_ptr<KeyTap> openTap(std::shared_ptr<TapConnection> connection) {
    if (!connection->open()) return nullptr;
    return std::make_unique<X11Tap>(std::move(connection));
}

}  // namespace

X11KeyTaps::X11KeyTaps(std::string displayName, std::shared_ptr<RunLoop> loop, std::shared_ptr<PendingGrab> pending)
    : displayName_(std::move(displayName)), loop_(std::move(loop)), pending_(std::move(pending)) {}

std::unique_ptr<KeyTap> X11KeyTaps::listen(uint64_t eventMask, ListenHandler handler) {
    return openTap(std::make_shared<ListenConnection>(displayName_, loop_, eventMask, std::move(handler)));
}

std::unique_ptr<KeyTap> X11KeyTaps::filter(const Hotkey& hotkey, uint64_t eventMask, FilterHandler handler) {
    return openTap(
        std::make_shared<FilterConnection>(displayName_, loop_, eventMask, hotkey, std::move(handler), pending_));
}

}  // namespace platform::desktop::x11
