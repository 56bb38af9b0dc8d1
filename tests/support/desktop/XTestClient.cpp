/*
 * Plays a second application on an X display for tests: a small window of its own records key
 * presses, and it serves the CLIPBOARD selection whole, as Latin-1 only, or in INCR chunks. It
 * also fakes keys, remaps keycodes and grabs keys. Two connections split the work: control carries
 * the test thread's XTest and keyboard requests, while events holds the window and is drained by a
 * reader thread that the destructor stops and joins. presses, ownedText and serving are shared
 * between threads under mutex; increments is touched only by the reader.
 */
#include "tests/support/desktop/XTestClient.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <poll.h>

#include "platform/desktop/X11/X11Display.h"
#include "platform/text/Utf8.h"

namespace tessaro::testing {
namespace {

using platform::desktop::x11::DisplayPtr;
using platform::desktop::x11::openDisplay;

// Keysyms in the two Latin ranges are their own scalar, and those whose top byte is 0x01 carry the
// scalar in the low 24 bits, e.g. 0x010020AC gives scalar 0x20AC, appended as UTF-8; every other
// keysym, NoSymbol included, gives empty text.
std::string textOfKeysym(KeySym keysym) {
    char32_t scalar = 0;
    if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) {
        scalar = static_cast<char32_t>(keysym);
    } else if ((keysym & 0xFF000000) == 0x01000000) {
        scalar = static_cast<char32_t>(keysym & 0x00FFFFFF);
    } else {
        return "";
    }
    std::string text;
    platform::text::appendUtf8(text, scalar);
    return text;
}

KeySym keysymNamed(const std::string& name) {
    const KeySym keysym = XStringToKeysym(name.c_str());
    // Throws rather than passing NoSymbol on, so a misspelled name fails the test at once.
    if (keysym == NoSymbol) throw std::runtime_error("no key symbol " + name);
    return keysym;
}

DisplayPtr connect(const std::string& displayName) {
    auto display = openDisplay(displayName);
    if (!display) throw std::runtime_error("cannot reach X display " + displayName);
    return display;
}

}  // namespace

struct XTestClient::Impl {
    DisplayPtr control;  // the test thread's requests
    DisplayPtr events;   // the window and the clipboard, read by the thread
    Window window = None;
    Atom clipboard = None, utf8String = None, targets = None;
    std::thread reader;
    // Set by the destructor and checked by the reader on each pass of its loop.
    std::atomic<bool> stopping{false};

    // Mutable so const readers such as keyPresses can lock it.
    mutable std::mutex mutex;
    std::vector<ReceivedKey> presses;
    std::optional<std::string> ownedText;
    ClipboardServing serving;

    // One INCR transfer in progress: the requestor window, the property being fed, and how many
    // bytes were already sent.
    struct Increment {
        Window requestor = None;
        Atom property = None;
        size_t offset = 0;
    };
    std::vector<Increment> increments;  // the thread's alone
    Atom incr = None;

    void readLoop() {
        Display* d = events.get();
        // poll waits at most 5 ms, so stopping is seen promptly and the destructor's join does not
        // hang.
        while (!stopping) {
            // Another thread's requests may have queued events already, so poll briefly.
            pollfd descriptor{ConnectionNumber(d), POLLIN, 0};
            ::poll(&descriptor, 1, 5);
            // Drains every queued event before polling again.
            while (XPending(d) > 0) {
                XEvent event;
                XNextEvent(d, &event);
                handle(d, event);
            }
        }
    }

    void handle(Display* d, XEvent& event) {
        if (event.type == MappingNotify) {
            // Keeps Xlib's keysym cache current after setKeysyms remaps a key.
            XRefreshKeyboardMapping(&event.xmapping);
        } else if (event.type == KeyPress && event.xkey.window == window) {
            // Asked of the server: Xlib's cached map may lag behind a key remapped just before.
            int perKeycode = 0;
            KeySym keysym = NoSymbol;
            // Only the keycode's first keysym counts, so Shift does not change the recorded text;
            // the modifier state is stored separately.
            if (KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(event.xkey.keycode), 1, &perKeycode)) {
                keysym = perKeycode > 0 ? map[0] : NoSymbol;
                XFree(map);
            }
            std::lock_guard lock(mutex);
            presses.push_back({static_cast<uint32_t>(keysym), event.xkey.state, textOfKeysym(keysym)});
        } else if (event.type == SelectionClear) {
            std::lock_guard lock(mutex);
            // Another client took the clipboard, so ownsClipboard reports false from now on.
            ownedText.reset();
        } else if (event.type == SelectionRequest) {
            answer(d, event.xselectionrequest);
        } else if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) {
            // A requestor deleting the property asks for the next INCR chunk.
            sendNextIncrement(d, event.xproperty.window, event.xproperty.atom);
        }
    }

    // Replies to every request with a SelectionNotify; property stays None, a refusal, unless text
    // is owned and the target is the served text type or TARGETS.
    void answer(Display* d, const XSelectionRequestEvent& request) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = None;
        std::optional<std::string> text;
        ClipboardServing how;
        {
            std::lock_guard lock(mutex);
            // Copies under the lock so the X calls below run without holding it.
            text = ownedText;
            how = serving;
        }
        // In Latin-1 mode only STRING is served, so a UTF8_STRING request is refused; otherwise
        // STRING is refused.
        const Atom type = how.isLatin1Only ? XA_STRING : utf8String;
        if (text && request.target == type) {
            std::string bytes = *text;
            if (how.isLatin1Only) {
                bytes.clear();
                // nextScalar advances i past one scalar and each scalar becomes one byte, so é,
                // two UTF-8 bytes, becomes one byte.
                for (size_t i = 0; i < text->size();) bytes.push_back(static_cast<char>(platform::text::nextScalar(*text, i)));
            }
            if (how.incrementalChunkBytes > 0) {
                // The requestor deletes the property to ask for each chunk.
                XSelectInput(d, request.requestor, PropertyChangeMask);
                const long size = static_cast<long>(bytes.size());
                // The INCR property holds the total byte count as one 32-bit item; the data
                // follows in chunks.
                XChangeProperty(d, request.requestor, request.property, incr, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(&size), 1);
                // With stallsIncrements nothing is recorded, so deletions find no transfer and no
                // chunk is ever sent.
                if (!how.stallsIncrements) increments.push_back({request.requestor, request.property, 0});
            } else {
                XChangeProperty(d, request.requestor, request.property, type, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
            }
            reply.property = request.property;
        } else if (text && request.target == targets) {
            // Lists TARGETS itself and the single text type served.
            const Atom offered[] = {targets, type};
            XChangeProperty(d, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(offered), 2);
            reply.property = request.property;
        }
        XEvent event{};
        event.xselection = reply;
        // Sent for refusals too, so the requestor is never left waiting for an answer.
        XSendEvent(d, request.requestor, False, NoEventMask, &event);
        XFlush(d);
    }

    void sendNextIncrement(Display* d, Window requestor, Atom property) {
        for (auto increment = increments.begin(); increment != increments.end(); ++increment) {
            if (increment->requestor != requestor || increment->property != property) continue;
            std::string text;
            size_t chunk = 0;
            {
                std::lock_guard lock(mutex);
                text = ownedText.value_or("");
                chunk = serving.incrementalChunkBytes;
            }
            // Clamps so an offset at or past the end gives 0: 10 bytes with chunk 4 send 4, 4, 2
            // and then 0.
            const size_t count = std::min(chunk, text.size() - std::min(text.size(), increment->offset));
            XChangeProperty(d, requestor, property, utf8String, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(text.data() + increment->offset),
                            static_cast<int>(count));
            increment->offset += count;
            // The empty chunk ends the transfer.
            if (count == 0) increments.erase(increment);
            XFlush(d);
            return;
        }
    }
};

// Opens both connections, makes the unmapped 100 by 100 window on events, interns the atoms and
// syncs before starting the reader; the thread holds the raw Impl pointer, so Impl must outlive
// it.
XTestClient::XTestClient(const std::string& displayName) : impl_(std::make_unique<Impl>()) {
    impl_->control = connect(displayName);
    impl_->events = connect(displayName);
    Display* d = impl_->events.get();
    impl_->window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 100, 100, 0, 0, 0);
    XSelectInput(d, impl_->window, KeyPressMask | StructureNotifyMask);
    impl_->clipboard = XInternAtom(d, "CLIPBOARD", False);
    impl_->utf8String = XInternAtom(d, "UTF8_STRING", False);
    impl_->targets = XInternAtom(d, "TARGETS", False);
    impl_->incr = XInternAtom(d, "INCR", False);
    XSync(d, False);
    impl_->reader = std::thread([impl = impl_.get()] { impl->readLoop(); });
}

XTestClient::~XTestClient() {
    impl_->stopping = true;
    // Joining before impl_ is destroyed keeps the reader off freed state; it exits within one poll
    // timeout.
    impl_->reader.join();
}

void XTestClient::showFocusedWindow() {
    Display* d = impl_->events.get();
    XMapRaised(d, impl_->window);
    XSync(d, False);
    // Without a window manager the focus can be set as soon as the window is viewable.
    XWindowAttributes attributes{};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Waits until the map takes effect, giving up after two seconds; a failed attribute query also
    // ends the wait.
    while (XGetWindowAttributes(d, impl_->window, &attributes) && attributes.map_state != IsViewable) {
        if (std::chrono::steady_clock::now() >= end) throw std::runtime_error("test window never became viewable");
        std::this_thread::yield();
    }
    // Focus goes to the window so faked key presses reach it and are recorded.
    XSetInputFocus(d, impl_->window, RevertToParent, CurrentTime);
    XSync(d, False);
}

std::vector<XTestClient::ReceivedKey> XTestClient::keyPresses() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->presses;
}

std::string XTestClient::typedText() const {
    std::string text;
    // Keys whose keysym has no text add nothing.
    for (const auto& press : keyPresses()) text += press.text;
    return text;
}

unsigned XTestClient::keycodeOf(const std::string& keysymName) const {
    // A keycode of 0 means no key on the current map produces the keysym.
    const unsigned keycode = XKeysymToKeycode(impl_->control.get(), keysymNamed(keysymName));
    if (keycode == 0) throw std::runtime_error("no key types " + keysymName);
    return keycode;
}

void XTestClient::pressKeycode(unsigned keycode, bool isPress) {
    XTestFakeKeyEvent(impl_->control.get(), keycode, isPress ? True : False, CurrentTime);
    // Syncs so the server has generated the event before the test looks for its effect.
    XSync(impl_->control.get(), False);
}

void XTestClient::pressKey(const std::string& keysymName) { pressKeycode(keycodeOf(keysymName), true); }
void XTestClient::releaseKey(const std::string& keysymName) { pressKeycode(keycodeOf(keysymName), false); }

void XTestClient::tapKeys(const std::vector<std::string>& keysymNames) {
    for (const auto& name : keysymNames) pressKey(name);
    // Releases in reverse, so keys listed first stay held: {"Control_L", "c"} presses Control_L
    // and c, then releases c and Control_L.
    for (auto name = keysymNames.rbegin(); name != keysymNames.rend(); ++name) releaseKey(*name);
}

void XTestClient::setKeysyms(unsigned keycode, const std::vector<std::string>& keysymNames) {
    std::vector<KeySym> keysyms;
    for (const auto& name : keysymNames) keysyms.push_back(keysymNamed(name));
    // Replaces the keysym list of that one keycode; the server then sends MappingNotify, which the
    // reader uses to refresh its cache.
    XChangeKeyboardMapping(impl_->control.get(), static_cast<int>(keycode), static_cast<int>(keysyms.size()),
                           keysyms.data(), 1);
    XSync(impl_->control.get(), False);
}

void XTestClient::grabControlAlt(const std::string& keysymName) {
    Display* d = impl_->control.get();
    // The grab matches only the exact Control plus Mod1 state, so the same key with any further
    // modifier is not grabbed.
    XGrabKey(d, keycodeOf(keysymName), ControlMask | Mod1Mask, DefaultRootWindow(d), False, GrabModeAsync,
             GrabModeAsync);
    XSync(d, False);
}

void XTestClient::ungrabControlAlt(const std::string& keysymName) {
    Display* d = impl_->control.get();
    XUngrabKey(d, keycodeOf(keysymName), ControlMask | Mod1Mask, DefaultRootWindow(d));
    XSync(d, False);
}

// Text is stored before taking ownership so the first request already finds it; throws if the
// server did not make this window the owner.
void XTestClient::ownClipboard(const std::string& text, ClipboardServing serving) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->ownedText = text;
        impl_->serving = serving;
    }
    Display* d = impl_->events.get();
    XSetSelectionOwner(d, impl_->clipboard, impl_->window, CurrentTime);
    XSync(d, False);
    if (XGetSelectionOwner(d, impl_->clipboard) != impl_->window) throw std::runtime_error("could not own CLIPBOARD");
}

void XTestClient::ownClipboard(const std::string& text) { ownClipboard(text, ClipboardServing()); }

bool XTestClient::ownsClipboard() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->ownedText.has_value();
}

// Reads CLIPBOARD as UTF8_STRING the way another application would, on a fresh connection and
// window, waiting at most deadline; a refusal, a timeout or data not of format 8 gives nothing.
std::optional<std::string> XTestClient::readClipboard(const std::string& displayName,
                                                      std::chrono::milliseconds deadline) {
    auto display = connect(displayName);
    Display* d = display.get();
    const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    const Atom property = XInternAtom(d, "TEST_TRANSFER", False);
    XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, "UTF8_STRING", False), property, window,
                      CurrentTime);
    XFlush(d);
    const auto end = std::chrono::steady_clock::now() + deadline;
    XEvent event;
    // Checks queued events first, then polls for the time left, so an answer that arrived early is
    // not missed.
    while (!XCheckTypedWindowEvent(d, window, SelectionNotify, &event)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd descriptor{ConnectionNumber(d), POLLIN, 0};
        ::poll(&descriptor, 1, static_cast<int>(left));
    }
    if (event.xselection.property == None) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Deletes the property while reading it and reads at most 1 << 20 32-bit units.
    XGetWindowProperty(d, window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after, &data);
    std::optional<std::string> text;
    if (data && format == 8) text.emplace(reinterpret_cast<const char*>(data), count);
    if (data) XFree(data);
    return text;
}

}  // namespace tessaro::testing
