#include "platform/desktop/X11/X11SyntheticKeys.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "platform/desktop/X11/X11Display.h"

namespace platform::desktop::x11 {
namespace {

constexpr auto spareKeyReleaseDelay = std::chrono::seconds(1);

std::vector<char32_t> scalarsOfUtf16(const std::u16string& units) {
    std::vector<char32_t> scalars;
    for (size_t i = 0; i < units.size(); ++i) {
        const char32_t unit = units[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            scalars.push_back(0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            scalars.push_back(0xFFFD);
        } else {
            scalars.push_back(unit);
        }
    }
    return scalars;
}

}  // namespace

struct X11SyntheticKeys::Impl {
    struct SpareKey {
        KeyCode keycode = 0;
        KeySym keysym = NoSymbol;  // what it types now
        uint64_t lastUse = 0;
    };

    std::string displayName;
    std::shared_ptr<system::RunLoop> loop;
    std::shared_ptr<PendingGrab> pending;
    DisplayPtr display;
    std::vector<SpareKey> spares;
    uint64_t uses = 0;
    system::RunLoopSource releaseSparesTimer;
    std::vector<KeyCode> modifiersPressed;  // pressed for a key-down, released after its key-up
    std::vector<KeyCode> textPressed;       // text keys of the last key-down

    ~Impl() { releaseSpares(); }

    Display* connected() {
        if (display && isConnectionLost(display.get())) {
            display.reset();
            spares.clear();
        }
        if (!display) {
            auto opened = openDisplay(displayName);
            int event = 0, error = 0, major = 0, minor = 0;
            if (!opened || !XTestQueryExtension(opened.get(), &event, &error, &major, &minor)) return nullptr;
            display = std::move(opened);
            findSpares();
        }
        // Nobody reads this connection's events otherwise; keep the key map current.
        while (XPending(display.get()) > 0) {
            XEvent event;
            XNextEvent(display.get(), &event);
            if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
        }
        return isConnectionLost(display.get()) ? nullptr : display.get();
    }

    void findSpares() {
        Display* d = display.get();
        int minKeycode = 0, maxKeycode = 0, perKeycode = 0;
        XDisplayKeycodes(d, &minKeycode, &maxKeycode);
        const int count = maxKeycode - minKeycode + 1;
        KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(minKeycode), count, &perKeycode);
        if (!map) return;
        std::array<bool, 256> isModifier{};
        if (XModifierKeymap* modifiers = XGetModifierMapping(d)) {
            for (int i = 0; i < 8 * modifiers->max_keypermod; ++i) isModifier[modifiers->modifiermap[i]] = true;
            XFreeModifiermap(modifiers);
        }
        for (int k = 0; k < count; ++k) {
            const bool empty = std::all_of(map + k * perKeycode, map + (k + 1) * perKeycode,
                                           [](KeySym keysym) { return keysym == NoSymbol; });
            const int keycode = minKeycode + k;
            if (empty && !isModifier[keycode]) spares.push_back({static_cast<KeyCode>(keycode), NoSymbol, 0});
        }
        XFree(map);
    }

    // A spare key that types the key symbol, mapped now if none does.
    KeyCode spareFor(Display* d, KeySym keysym) {
        if (spares.empty()) return 0;
        auto found = std::find_if(spares.begin(), spares.end(), [&](const SpareKey& key) { return key.keysym == keysym; });
        if (found == spares.end()) {
            // Keys of the text being typed stay as they are.
            found = std::min_element(spares.begin(), spares.end(), [&](const SpareKey& a, const SpareKey& b) {
                return a.lastUse < b.lastUse;
            });
            if (std::find(textPressed.begin(), textPressed.end(), found->keycode) != textPressed.end()) return 0;
            // Both levels the same, so Shift or Caps Lock does not change the character.
            std::array<KeySym, 2> syms{keysym, keysym};
            XChangeKeyboardMapping(d, found->keycode, 2, syms.data(), 1);
            found->keysym = keysym;
        }
        found->lastUse = ++uses;
        return found->keycode;
    }

    void releaseSpares() {
        releaseSparesTimer.invalidate();
        if (!display || isConnectionLost(display.get())) return;
        for (auto& key : spares) {
            if (key.keysym == NoSymbol) continue;
            KeySym none = NoSymbol;
            XChangeKeyboardMapping(display.get(), key.keycode, 1, &none, 1);
            key.keysym = NoSymbol;
        }
        XFlush(display.get());
    }

    void scheduleSpareRelease() {
        releaseSparesTimer = loop->scheduleTimer(spareKeyReleaseDelay, false, [this] { releaseSpares(); });
    }

    // Releases held modifier keys that are not wanted and the key itself when held, then
    // presses the wanted modifiers that are not held.
    void prepareModifiers(Display* d, uint64_t flags, KeyCode key) {
        const ModifierMasks masks = ModifierMasks::read(d);
        unsigned wanted = 0;
        if (flags & ModifierFlags::shift) wanted |= ShiftMask;
        if (flags & ModifierFlags::control) wanted |= ControlMask;
        if (flags & ModifierFlags::option) wanted |= masks.alt;
        if (flags & ModifierFlags::command) wanted |= masks.super;
        std::array<char, 32> keys{};
        XQueryKeymap(d, keys.data());
        auto isDown = [&](unsigned keycode) { return (keys[keycode / 8] & (1 << (keycode % 8))) != 0; };
        if (key != 0 && isDown(key)) XTestFakeKeyEvent(d, key, False, CurrentTime);
        unsigned satisfied = 0;
        if (XModifierKeymap* modifiers = XGetModifierMapping(d)) {
            for (int row = 0; row < 8; ++row) {
                if (row == LockMapIndex) continue;  // Caps Lock is a state, not a held key
                for (int k = 0; k < modifiers->max_keypermod; ++k) {
                    const KeyCode keycode = modifiers->modifiermap[row * modifiers->max_keypermod + k];
                    if (keycode == 0 || !isDown(keycode)) continue;
                    if (wanted & (1u << row)) {
                        satisfied |= 1u << row;
                    } else {
                        XTestFakeKeyEvent(d, keycode, False, CurrentTime);
                    }
                }
            }
            XFreeModifiermap(modifiers);
        }
        const std::array<std::pair<unsigned, KeySym>, 4> presses{{
            {ShiftMask, XK_Shift_L}, {ControlMask, XK_Control_L}, {masks.alt, XK_Alt_L}, {masks.super, XK_Super_L}}};
        for (const auto& [mask, keysym] : presses) {
            if (mask == 0 || !(wanted & mask) || (satisfied & mask)) continue;
            const KeyCode keycode = XKeysymToKeycode(d, keysym);
            if (keycode == 0) continue;
            XTestFakeKeyEvent(d, keycode, True, CurrentTime);
            modifiersPressed.push_back(keycode);
        }
    }

    void releasePressedModifiers(Display* d) {
        for (KeyCode keycode : modifiersPressed) XTestFakeKeyEvent(d, keycode, False, CurrentTime);
        modifiersPressed.clear();
    }

    bool postKey(Display* d, const SyntheticKeyEvent& event) {
        const KeySym keysym = keysymForVirtualKey(event.keyCode);
        const KeyCode keycode = keysym == NoSymbol ? 0 : XKeysymToKeycode(d, keysym);
        if (keycode == 0) return false;
        if (event.isKeyDown) {
            releasePressedModifiers(d);
            prepareModifiers(d, event.flags, keycode);
            XTestFakeKeyEvent(d, keycode, True, CurrentTime);
        } else {
            XTestFakeKeyEvent(d, keycode, False, CurrentTime);
            releasePressedModifiers(d);
        }
        return true;
    }

    bool postText(Display* d, const SyntheticKeyEvent& event) {
        const auto scalars = scalarsOfUtf16(event.unicodeString);
        if (!event.isKeyDown) {
            for (KeyCode keycode : textPressed) XTestFakeKeyEvent(d, keycode, False, CurrentTime);
            textPressed.clear();
            releasePressedModifiers(d);
            return true;
        }
        releasePressedModifiers(d);
        for (KeyCode keycode : textPressed) XTestFakeKeyEvent(d, keycode, False, CurrentTime);
        textPressed.clear();
        prepareModifiers(d, event.flags, 0);
        for (char32_t scalar : scalars) {
            const KeyCode keycode = spareFor(d, keysymForScalar(scalar));
            if (keycode == 0) return false;
            // Each character is pressed in turn; all but the last also released at once.
            for (KeyCode held : textPressed) XTestFakeKeyEvent(d, held, False, CurrentTime);
            textPressed.assign(1, keycode);
            XTestFakeKeyEvent(d, keycode, True, CurrentTime);
        }
        scheduleSpareRelease();
        return true;
    }
};

X11SyntheticKeys::X11SyntheticKeys(std::string displayName, std::shared_ptr<system::RunLoop> loop,
                                   std::shared_ptr<PendingGrab> pending)
    : impl_(std::make_shared<Impl>()) {
    impl_->displayName = std::move(displayName);
    impl_->loop = std::move(loop);
    impl_->pending = std::move(pending);
}

X11SyntheticKeys::~X11SyntheticKeys() = default;

std::optional<SyntheticKeyEvent> X11SyntheticKeys::makeKeyEvent(uint16_t keyCode, bool isKeyDown) {
    if (!impl_->connected()) return std::nullopt;
    SyntheticKeyEvent event;
    event.keyCode = keyCode;
    event.isKeyDown = isKeyDown;
    return event;
}

bool X11SyntheticKeys::post(const SyntheticKeyEvent& event) {
    Display* d = impl_->connected();
    if (!d) return false;
    if (impl_->pending->consume) {
        const auto consume = std::move(impl_->pending->consume);
        impl_->pending->consume = nullptr;
        consume();
    }
    const bool posted = event.unicodeString.empty() ? impl_->postKey(d, event) : impl_->postText(d, event);
    XSync(d, False);
    return posted && !isConnectionLost(d);
}

}  // namespace platform::desktop::x11
