#include "platform/desktop/X11/X11Pasteboard.h"

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include "platform/desktop/X11/X11Display.h"
#include "platform/text/Utf8.h"

namespace platform::desktop::x11 {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto answerDeadline = std::chrono::milliseconds(500);

std::optional<std::string> latin1OfUtf8(std::string_view text) {
    std::string bytes;
    for (size_t i = 0; i < text.size();) {
        const char32_t scalar = text::nextScalar(text, i);
        if (scalar > 0xFF) return std::nullopt;
        bytes.push_back(static_cast<char>(scalar));
    }
    return bytes;
}

std::string utf8OfLatin1(std::string_view bytes) {
    std::string text;
    for (unsigned char byte : bytes) text::appendUtf8(text, byte);
    return text;
}

}  // namespace

struct X11Pasteboard::Impl {
    struct Atoms {
        Atom clipboard, targets, timestamp, utf8String, textPlain, text, incr, transfer, clock;
    };

    std::string displayName;
    std::shared_ptr<system::RunLoop> loop;
    DisplayPtr display;
    Window window = None;
    Atoms atoms{};
    system::RunLoopSource watch;

    bool isOwner = false;
    std::string ownedText;
    Time ownedSince = CurrentTime;

    // What the waits look for, filled in as events arrive.
    std::optional<XSelectionEvent> selectionNotify;
    size_t transferValues = 0;  // new values of the transfer property
    std::optional<Time> clockTime;

    Display* connected() {
        if (display && isConnectionLost(display.get())) {
            watch.invalidate();
            display.reset();
            isOwner = false;
            ownedText.clear();
        }
        if (display) return display.get();
        auto opened = openDisplay(displayName);
        if (!opened) return nullptr;
        Display* d = opened.get();
        window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(d, window, PropertyChangeMask);
        auto intern = [&](const char* name) { return XInternAtom(d, name, False); };
        atoms = {intern("CLIPBOARD"), intern("TARGETS"), intern("TIMESTAMP"), intern("UTF8_STRING"),
                 intern("text/plain;charset=utf-8"), intern("TEXT"), intern("INCR"), intern("MORVANE_TRANSFER"),
                 intern("MORVANE_CLOCK")};
        if (isConnectionLost(d)) return nullptr;
        display = std::move(opened);
        watch = loop->watchFileDescriptor(ConnectionNumber(d), system::IoEvents::readable, [this](unsigned) { drain(); });
        return d;
    }

    void drain() {
        Display* d = display.get();
        while (d && !isConnectionLost(d) && XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            dispatch(d, event);
        }
        if (d && isConnectionLost(d)) connected();
    }

    void dispatch(Display* d, const XEvent& event) {
        switch (event.type) {
        case SelectionRequest: answer(d, event.xselectionrequest); break;
        case SelectionClear:
            if (event.xselectionclear.selection == atoms.clipboard) {
                isOwner = false;
                ownedText.clear();
            }
            break;
        case SelectionNotify:
            if (event.xselection.requestor == window) selectionNotify = event.xselection;
            break;
        case PropertyNotify:
            if (event.xproperty.window != window) break;
            if (event.xproperty.atom == atoms.clock) clockTime = event.xproperty.time;
            if (event.xproperty.atom == atoms.transfer && event.xproperty.state == PropertyNewValue) ++transferValues;
            break;
        default: break;
        }
    }

    // Handles events until the condition holds; false when the deadline passes first.
    bool waitFor(Display* d, Clock::time_point end, const std::function<bool()>& condition) {
        while (true) {
            while (!isConnectionLost(d) && XPending(d) > 0) {
                XEvent event;
                XNextEvent(d, &event);
                dispatch(d, event);
            }
            if (condition()) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0 || isConnectionLost(d)) return false;
            pollfd descriptor{ConnectionNumber(d), POLLIN, 0};
            ::poll(&descriptor, 1, static_cast<int>(left) + 1);
        }
    }

    // The server's time now, from a property change of our own window.
    Time serverTime(Display* d) {
        clockTime.reset();
        XChangeProperty(d, window, atoms.clock, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
        XFlush(d);
        waitFor(d, Clock::now() + answerDeadline, [&] { return clockTime.has_value(); });
        return clockTime.value_or(CurrentTime);
    }

    size_t maximumPropertyBytes(Display* d) const {
        long units = XExtendedMaxRequestSize(d);
        if (units == 0) units = XMaxRequestSize(d);
        return static_cast<size_t>(units) * 4 - 64;
    }

    void answer(Display* d, const XSelectionRequestEvent& request) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = d;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.property = None;
        reply.time = request.time;
        const Atom property = request.property == None ? request.target : request.property;
        if (isOwner && request.selection == atoms.clipboard && request.owner == window) {
            auto put = [&](Atom type, int format, const void* data, size_t count) {
                XChangeProperty(d, request.requestor, property, type, format, PropModeReplace,
                                static_cast<const unsigned char*>(data), static_cast<int>(count));
                reply.property = property;
            };
            if (request.target == atoms.targets) {
                const std::array<Atom, 6> targets{atoms.targets, atoms.timestamp, atoms.utf8String,
                                                  atoms.textPlain, atoms.text, XA_STRING};
                put(XA_ATOM, 32, targets.data(), targets.size());
            } else if (request.target == atoms.timestamp) {
                const long time = static_cast<long>(ownedSince);
                put(XA_INTEGER, 32, &time, 1);
            } else if (ownedText.size() <= maximumPropertyBytes(d)) {
                if (request.target == atoms.utf8String || request.target == atoms.textPlain ||
                    request.target == atoms.text) {
                    put(atoms.utf8String, 8, ownedText.data(), ownedText.size());
                } else if (request.target == XA_STRING) {
                    if (auto latin1 = latin1OfUtf8(ownedText)) put(XA_STRING, 8, latin1->data(), latin1->size());
                }
            }
        }
        XEvent event{};
        event.xselection = reply;
        XSendEvent(d, request.requestor, False, NoEventMask, &event);
        XFlush(d);
    }

    // Reads and deletes the transfer property; nothing when it is missing, not 8-bit data or
    // larger than the limit. Sets isIncremental for an INCR announcement.
    std::optional<std::string> takeTransfer(Display* d, bool& isIncremental) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const long words = static_cast<long>(maximumTextBytes / 4);
        if (XGetWindowProperty(d, window, atoms.transfer, 0, words, True, AnyPropertyType, &type, &format, &count,
                               &after, &data) != Success) {
            return std::nullopt;
        }
        std::optional<std::string> bytes;
        isIncremental = type == atoms.incr;
        if (type != None && after == 0 && (isIncremental || format == 8)) {
            bytes.emplace();
            if (format == 8) bytes->assign(reinterpret_cast<const char*>(data), count);
        }
        if (data) XFree(data);
        return bytes;
    }

    std::optional<std::string> convert(Display* d, Atom target) {
        const auto end = Clock::now() + answerDeadline;
        XDeleteProperty(d, window, atoms.transfer);
        selectionNotify.reset();
        XConvertSelection(d, atoms.clipboard, target, atoms.transfer, window, CurrentTime);
        XFlush(d);
        if (!waitFor(d, end, [&] { return selectionNotify.has_value(); })) return std::nullopt;
        if (selectionNotify->property == None) return std::nullopt;
        bool isIncremental = false;
        auto bytes = takeTransfer(d, isIncremental);
        if (bytes && isIncremental) {
            // The owner sends chunks, each after we deleted the one before, and an empty one last.
            transferValues = 0;
            bytes->clear();
            for (size_t seen = 0;; ++seen) {
                if (!waitFor(d, end, [&] { return transferValues > seen; })) return std::nullopt;
                bool chunkIncremental = false;
                auto chunk = takeTransfer(d, chunkIncremental);
                if (!chunk || chunkIncremental) return std::nullopt;
                if (chunk->empty()) break;
                if (bytes->size() + chunk->size() > maximumTextBytes) return std::nullopt;
                *bytes += *chunk;
            }
        }
        if (!bytes) return std::nullopt;
        return target == XA_STRING ? utf8OfLatin1(*bytes) : text::repairUtf8(*bytes);
    }
};

X11Pasteboard::X11Pasteboard(std::string displayName, std::shared_ptr<system::RunLoop> loop)
    : impl_(std::make_shared<Impl>()) {
    impl_->displayName = std::move(displayName);
    impl_->loop = std::move(loop);
}

X11Pasteboard::~X11Pasteboard() { impl_->watch.invalidate(); }

std::optional<std::string> X11Pasteboard::string() {
    Display* d = impl_->connected();
    if (!d) return std::nullopt;
    impl_->drain();
    if (impl_->isOwner) return impl_->ownedText;
    if (XGetSelectionOwner(d, impl_->atoms.clipboard) == None) return std::nullopt;
    if (auto text = impl_->convert(d, impl_->atoms.utf8String)) return text;
    return impl_->convert(d, XA_STRING);
}

void X11Pasteboard::clearContents() {
    Display* d = impl_->connected();
    if (!d) return;
    impl_->drain();
    impl_->isOwner = false;
    impl_->ownedText.clear();
    if (XGetSelectionOwner(d, impl_->atoms.clipboard) != None)
        XSetSelectionOwner(d, impl_->atoms.clipboard, None, impl_->serverTime(d));
    XFlush(d);
}

bool X11Pasteboard::setString(std::string_view text) {
    Display* d = impl_->connected();
    if (!d || text.size() > maximumTextBytes) return false;
    impl_->drain();
    const Time now = impl_->serverTime(d);
    XSetSelectionOwner(d, impl_->atoms.clipboard, impl_->window, now);
    if (XGetSelectionOwner(d, impl_->atoms.clipboard) != impl_->window) return false;
    impl_->isOwner = true;
    impl_->ownedText.assign(text);
    impl_->ownedSince = now;
    return true;
}

}  // namespace platform::desktop::x11
