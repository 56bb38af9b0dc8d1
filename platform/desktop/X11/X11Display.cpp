#include "platform/desktop/X11/X11Display.h"

#include <array>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include "platform/desktop/KeyEvent.h"

namespace platform::desktop::x11 {
namespace {

struct ErrorState {
    std::mutex mutex;
    std::set<Display*> lost;
    std::unordered_map<Display*, int> trapped;  // displays with an open trap -> first error code
};

ErrorState& errorState() {
    static ErrorState state;
    return state;
}

int recordProtocolError(Display* display, XErrorEvent* event) {
    auto& state = errorState();
    std::lock_guard lock(state.mutex);
    auto found = state.trapped.find(display);
    if (found != state.trapped.end() && found->second == 0) found->second = event->error_code;
    return 0;
}

// Xlib calls this before the per-display exit handler; staying quiet keeps stderr for our lines.
int quietIoError(Display*) { return 0; }

void markLost(Display* display, void*) {
    auto& state = errorState();
    std::lock_guard lock(state.mutex);
    state.lost.insert(display);
}

void installHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        XSetErrorHandler(recordProtocolError);
        XSetIOErrorHandler(quietIoError);
    });
}

struct KeysymKey {
    KeySym keysym;
    uint16_t keyCode;
};

constexpr std::array<KeysymKey, 41> namedKeys{{
    {XK_a, VirtualKey::a},           {XK_b, VirtualKey::b},           {XK_c, VirtualKey::c},
    {XK_d, VirtualKey::d},           {XK_e, VirtualKey::e},           {XK_f, VirtualKey::f},
    {XK_g, VirtualKey::g},           {XK_h, VirtualKey::h},           {XK_i, VirtualKey::i},
    {XK_j, VirtualKey::j},           {XK_k, VirtualKey::k},           {XK_l, VirtualKey::l},
    {XK_m, VirtualKey::m},           {XK_n, VirtualKey::n},           {XK_o, VirtualKey::o},
    {XK_p, VirtualKey::p},           {XK_q, VirtualKey::q},           {XK_r, VirtualKey::r},
    {XK_s, VirtualKey::s},           {XK_t, VirtualKey::t},           {XK_u, VirtualKey::u},
    {XK_v, VirtualKey::v},           {XK_w, VirtualKey::w},           {XK_x, VirtualKey::x},
    {XK_y, VirtualKey::y},           {XK_z, VirtualKey::z},           {XK_0, VirtualKey::digit0},
    {XK_1, VirtualKey::digit1},      {XK_2, VirtualKey::digit2},      {XK_3, VirtualKey::digit3},
    {XK_4, VirtualKey::digit4},      {XK_5, VirtualKey::digit5},      {XK_6, VirtualKey::digit6},
    {XK_7, VirtualKey::digit7},      {XK_8, VirtualKey::digit8},      {XK_9, VirtualKey::digit9},
    {XK_Return, VirtualKey::returnKey}, {XK_Tab, VirtualKey::tab},    {XK_space, VirtualKey::space},
    {XK_BackSpace, VirtualKey::deleteKey}, {XK_Escape, VirtualKey::escape},
}};

// Right Alt is the Option key on the right whether the layout makes it Alt_R or AltGr.
constexpr std::array<ModifierKey, 13> modifierKeys{{
    {XK_Shift_L, VirtualKey::shift, ModifierFlags::shift},
    {XK_Shift_R, VirtualKey::rightShift, ModifierFlags::shift},
    {XK_Control_L, VirtualKey::control, ModifierFlags::control},
    {XK_Control_R, VirtualKey::rightControl, ModifierFlags::control},
    {XK_Alt_L, VirtualKey::option, ModifierFlags::option},
    {XK_Meta_L, VirtualKey::option, ModifierFlags::option},
    {XK_Alt_R, VirtualKey::rightOption, ModifierFlags::option},
    {XK_Meta_R, VirtualKey::rightOption, ModifierFlags::option},
    {XK_ISO_Level3_Shift, VirtualKey::rightOption, ModifierFlags::option},
    {XK_Mode_switch, VirtualKey::rightOption, ModifierFlags::option},
    {XK_Super_L, VirtualKey::command, ModifierFlags::command},
    {XK_Super_R, VirtualKey::rightCommand, ModifierFlags::command},
    {XK_Caps_Lock, VirtualKey::capsLock, 0},
}};

}  // namespace

void DisplayCloser::operator()(Display* display) const {
    {
        auto& state = errorState();
        std::lock_guard lock(state.mutex);
        state.lost.erase(display);
        state.trapped.erase(display);
    }
    XCloseDisplay(display);
}

DisplayPtr openDisplay(const std::string& name) {
    installHandlers();
    Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!display) return nullptr;
    XSetIOErrorExitHandler(display, markLost, nullptr);
    return DisplayPtr(display);
}

bool isConnectionLost(Display* display) {
    auto& state = errorState();
    std::lock_guard lock(state.mutex);
    return state.lost.contains(display);
}

ErrorTrap::ErrorTrap(Display* display) : display_(display) {
    XSync(display_, False);  // errors of earlier requests are not this trap's
    auto& state = errorState();
    std::lock_guard lock(state.mutex);
    state.trapped[display_] = 0;
}

ErrorTrap::~ErrorTrap() {
    if (!isConnectionLost(display_)) XSync(display_, False);
    auto& state = errorState();
    std::lock_guard lock(state.mutex);
    state.trapped.erase(display_);
}

int ErrorTrap::sync() {
    XSync(display_, False);
    auto& state = errorState();
    std::lock_guard lock(state.mutex);
    return state.trapped[display_];
}

ModifierMasks ModifierMasks::read(Display* display) {
    ModifierMasks masks;
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map) return masks;
    for (int modifier = Mod1MapIndex; modifier <= Mod5MapIndex; ++modifier) {
        for (int k = 0; k < map->max_keypermod; ++k) {
            const KeyCode keycode = map->modifiermap[modifier * map->max_keypermod + k];
            if (keycode == 0) continue;
            const KeySym keysym = keysymOfKeycode(display, keycode);
            const unsigned bit = 1u << modifier;
            if (keysym == XK_Alt_L || keysym == XK_Alt_R || keysym == XK_Meta_L || keysym == XK_Meta_R) masks.alt |= bit;
            if (keysym == XK_ISO_Level3_Shift || keysym == XK_Mode_switch) masks.level3 |= bit;
            if (keysym == XK_Super_L || keysym == XK_Super_R) masks.super |= bit;
            if (keysym == XK_Num_Lock) masks.numLock |= bit;
        }
    }
    XFreeModifiermap(map);
    // A layout may put AltGr on the Alt bit; it then counts once, as Alt.
    masks.level3 &= ~masks.alt;
    return masks;
}

uint64_t ModifierMasks::flags(unsigned state) const {
    uint64_t flags = 0;
    if (state & ShiftMask) flags |= ModifierFlags::shift;
    if (state & ControlMask) flags |= ModifierFlags::control;
    if (state & LockMask) flags |= ModifierFlags::alphaShift;
    if (state & (alt | level3)) flags |= ModifierFlags::option;
    if (state & super) flags |= ModifierFlags::command;
    return flags;
}

uint16_t virtualKeyForKeysym(KeySym keysym) {
    for (const auto& key : namedKeys)
        if (key.keysym == keysym) return key.keyCode;
    for (const auto& key : modifierKeys)
        if (key.keysym == keysym) return key.keyCode;
    return VirtualKey::unknown;
}

KeySym keysymForVirtualKey(uint16_t keyCode) {
    for (const auto& key : namedKeys)
        if (key.keyCode == keyCode) return key.keysym;
    for (const auto& key : modifierKeys)
        if (key.keyCode == keyCode) return key.keysym;
    return NoSymbol;
}

std::optional<ModifierKey> modifierKey(KeySym keysym) {
    for (const auto& key : modifierKeys)
        if (key.keysym == keysym) return key;
    return std::nullopt;
}

KeySym keysymForScalar(char32_t scalar) {
    if (scalar == U'\n' || scalar == U'\r') return XK_Return;
    if (scalar == U'\t') return XK_Tab;
    if ((scalar >= 0x20 && scalar <= 0x7E) || (scalar >= 0xA0 && scalar <= 0xFF)) return scalar;
    return 0x01000000 | scalar;
}

KeySym keysymOfKeycode(Display* display, unsigned keycode) {
    return XkbKeycodeToKeysym(display, static_cast<KeyCode>(keycode), 0, 0);
}

}  // namespace platform::desktop::x11
