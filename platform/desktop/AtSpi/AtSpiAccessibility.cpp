/*
 * Implements the accessibility interface over AT-SPI. The service connects lazily in start(),
 * which checks for a session bus, initialises the library and registers a focus listener. That
 * listener's callback keeps the last element to gain focus, and focusedElement() checks the
 * element still holds it. Attribute names are mapped onto the text, editable-text and role
 * interfaces, with offsets taken from selection(). A value observation registers a text-changed
 * listener and filters its events by source. GLib errors are collected by ErrorSink and dropped,
 * and library objects are released by unique_ptr deleters.
 */
#include "platform/desktop/AtSpi/AtSpiAccessibility.h"

#include <string>
#include <utility>

#include <atspi/atspi.h>
#include <gio/gio.h>

namespace platform::desktop::atspi {
namespace {

struct GObjectRelease {
    // Releases one reference; each handle of this type owns the reference it holds.
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
template <typename T>
using GObjectHandle = std::unique_ptr<T, GObjectRelease>;

struct GFreeRelease {
    // For strings and blocks the library allocates and hands over to the caller.
    void operator()(gpointer memory) const { g_free(memory); }
};
using GText = std::unique_ptr<gchar, GFreeRelease>;

// Every failure reads as nothing: the error is dropped here.
class ErrorSink {
public:
    ~ErrorSink() { g_clear_error(&error_); }
    GError** out() {
        // A GError slot must be empty before it is passed in, so each call clears the last error;
        // failed() therefore reports only the most recent call.
        g_clear_error(&error_);
        return &error_;
    }
    bool failed() const { return error_ != nullptr; }

private:
    GError* error_ = nullptr;
};

class AtSpiElement final : public AccessibilityElement {
public:
    // Takes its own reference, so the element stays valid after the event or field it came from
    // lets go.
    explicit AtSpiElement(AtspiAccessible* accessible) : accessible_(ATSPI_ACCESSIBLE(g_object_ref(accessible))) {}
    AtspiAccessible* get() const { return accessible_.get(); }

private:
    GObjectHandle<AtspiAccessible> accessible_;
};

// Precondition: every element passed in was made by this file; the static_cast does not check.
AtspiAccessible* accessibleOf(AccessibilityElement& element) { return static_cast<AtSpiElement&>(element).get(); }

bool sameAccessible(AtspiAccessible* a, AtspiAccessible* b) {
    // The same pointer, including both null, is the same element.
    if (a == b) return true;
    if (!a || !b) return false;
    const auto* objectA = ATSPI_OBJECT(a);
    const auto* objectB = ATSPI_OBJECT(b);
    // Distinct proxy objects can stand for one element, so identity is compared as the
    // application's bus name plus the object path; a side missing either is never equal.
    if (!objectA->app || !objectB->app || !objectA->path || !objectB->path) return false;
    return g_strcmp0(objectA->app->bus_name, objectB->app->bus_name) == 0 &&
           g_strcmp0(objectA->path, objectB->path) == 0;
}

// Listener callbacks here release the event they receive.
void releaseEvent(AtspiEvent* event) { g_boxed_free(ATSPI_TYPE_EVENT, event); }

// The accessibility bus's switch, on the session bus; nothing without one.
std::optional<bool> accessibilityBusEnabled(bool enable) {
    ErrorSink errors;
    GObjectHandle<GDBusProxy> status(g_dbus_proxy_new_for_bus_sync(
        G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_NONE, nullptr, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Status",
        nullptr, errors.out()));
    if (!status) return std::nullopt;
    // Reads the proxy's cached property; with nothing cached the answer is nothing.
    GVariant* value = g_dbus_proxy_get_cached_property(status.get(), "IsEnabled");
    if (!value) return std::nullopt;
    // A value that is not a boolean reads as disabled.
    const bool enabled = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    if (!enabled && enable) {
        // Asks for the bus to be switched on without waiting for it.
        g_dbus_proxy_call(status.get(), "org.freedesktop.DBus.Properties.Set",
                          g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)),
                          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }
    // Returns the state before any request, so a call that asks for the bus to be enabled still
    // answers false.
    return enabled;
}

class ValueObservation final : public AccessibilityObservation {
public:
    ValueObservation(AtspiAccessible* element, std::function<void()> handler)
        : element_(ATSPI_ACCESSIBLE(g_object_ref(element))), handler_(std::move(handler)) {}
    ~ValueObservation() override {
        if (listener_) atspi_event_listener_deregister(listener_.get(), "object:text-changed", nullptr);
    }

    bool start() {
        // `this` is the callback's context, so the observation must stay at one address; it is
        // always held by unique_ptr.
        listener_.reset(atspi_event_listener_new(&ValueObservation::onEvent, this, nullptr));
        ErrorSink errors;
        // The listener hears every text change on the bus; onEvent keeps only this element's
        // changes.
        if (!listener_ || !atspi_event_listener_register(listener_.get(), "object:text-changed", errors.out())) {
            listener_.reset();
            return false;
        }
        return true;
    }

private:
    static void onEvent(AtspiEvent* event, void* context) {
        auto* self = static_cast<ValueObservation*>(context);
        // Compared before the event is released, since the source belongs to the event.
        const bool isOurs = sameAccessible(event->source, self->element_.get());
        releaseEvent(event);
        if (isOurs) self->handler_();
    }

    GObjectHandle<AtspiAccessible> element_;
    std::function<void()> handler_;
    GObjectHandle<AtspiEventListener> listener_;
};

class AtSpiAccessibility final : public Accessibility {
public:
    AtSpiAccessibility() = default;
    ~AtSpiAccessibility() override {
        if (focusListener_)
            atspi_event_listener_deregister(focusListener_.get(), "object:state-changed:focused", nullptr);
    }

    bool isProcessTrusted(bool prompt) override {
        // When start() fails there is no trust.
        if (!start()) return false;
        // With prompt, a disabled bus is asked to switch on, but this call still answers false; a
        // later call sees the new state.
        return accessibilityBusEnabled(prompt).value_or(false);
    }

    std::shared_ptr<AccessibilityElement> focusedElement() override {
        // focused_ stays empty until a focus event arrives.
        if (!start() || !focused_) return nullptr;
        // Focus may have moved to something that sends no events: check it still holds it.
        GObjectHandle<AtspiStateSet> states(atspi_accessible_get_state_set(focused_.get()));
        if (!states || !atspi_state_set_contains(states.get(), ATSPI_STATE_FOCUSED)) return nullptr;
        // The new handle takes its own reference, so the caller's element survives a later change
        // of focused_.
        return std::make_shared<AtSpiElement>(focused_.get());
    }

    std::optional<std::string> stringAttribute(AccessibilityElement& element, std::string_view name) override {
        auto* accessible = accessibleOf(element);
        // Unmapped names, such as "AXSubrole", give nothing.
        if (name == "AXValue") return value(accessible);
        if (name == "AXSelectedText") return selectedText(accessible);
        if (name == "AXRole") return role(accessible);
        return std::nullopt;
    }

    bool setStringAttribute(AccessibilityElement& element, std::string_view name, std::string_view text) override {
        // Only the selection is writable: the selected text is replaced, or the text is inserted
        // at the caret when the range is empty.
        if (name != "AXSelectedText") return false;
        auto* accessible = accessibleOf(element);
        GObjectHandle<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(accessible));
        if (!editable) return false;
        const auto range = selection(accessible);
        if (!range) return false;
        ErrorSink errors;
        // Example: range (3, 7) deletes characters 3 to 7, then inserts at 3; range (5, 5) only
        // inserts at 5.
        if (range->second > range->first &&
            !atspi_editable_text_delete_text(editable.get(), range->first, range->second, errors.out()))
            return false;
        // Copied because a string_view need not end in a terminator.
        const std::string owned(text);
        // The length of the inserted text is given in bytes.
        return atspi_editable_text_insert_text(editable.get(), range->first, owned.c_str(),
                                               static_cast<gint>(owned.size()), errors.out()) &&
               !errors.failed();
    }

    std::optional<int64_t> selectedRangeLocation(AccessibilityElement& element) override {
        const auto range = selection(accessibleOf(element));
        if (!range) return std::nullopt;
        return range->first;
    }

    std::optional<ElementFrame> frame(AccessibilityElement& element) override {
        GObjectHandle<AtspiComponent> component(atspi_accessible_get_component_iface(accessibleOf(element)));
        if (!component) return std::nullopt;
        ErrorSink errors;
        AtspiRect* extents = atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, errors.out());
        // On null the errors are dropped with the sink.
        if (!extents) return std::nullopt;
        const ElementFrame result{double(extents->x), double(extents->y), double(extents->width),
                                  double(extents->height)};
        // The rectangle is freed before the error check, so no path leaks it.
        g_free(extents);
        if (errors.failed()) return std::nullopt;
        return result;
    }

    std::optional<int64_t> processId(AccessibilityElement& element) override {
        ErrorSink errors;
        const guint pid = atspi_accessible_get_process_id(accessibleOf(element), errors.out());
        // A pid of 0 is treated as unknown.
        if (errors.failed() || pid == 0) return std::nullopt;
        return static_cast<int64_t>(pid);
    }

    bool isSameElement(AccessibilityElement& a, AccessibilityElement& b) override {
        return sameAccessible(accessibleOf(a), accessibleOf(b));
    }

    std::unique_ptr<AccessibilityObservation> observeValueChanges(AccessibilityElement& element,
                                                                  std::function<void()> handler) override {
        auto observation = std::make_unique<ValueObservation>(accessibleOf(element), std::move(handler));
        // No observation when the listener cannot be made or registered.
        if (!observation->start()) return nullptr;
        return observation;
    }

private:
    // Connects on first use (the application's start-up trust check), so that a desktop made
    // for keys alone never reaches for a bus. Without a session bus nothing is started: the
    // library would try to launch one.
    bool start() {
        // Only one attempt is made; every later call repeats its outcome without retrying.
        if (isStarted_) return focusListener_ != nullptr;
        isStarted_ = true;
        // Without a bus, isStarted_ is already set, so the library is never initialised.
        if (!hasSessionBus()) return false;
        // 0: made now, 1: made before; anything else leaves the bus out of reach.
        const int initialized = atspi_init();
        if (initialized != 0 && initialized != 1) return false;
        focusListener_.reset(atspi_event_listener_new(&AtSpiAccessibility::onFocus, this, nullptr));
        ErrorSink errors;
        // A listener that cannot be created or registered leaves focusListener_ null, and the
        // service then answers nothing.
        if (focusListener_ &&
            !atspi_event_listener_register(focusListener_.get(), "object:state-changed:focused", errors.out()))
            focusListener_.reset();
        return focusListener_ != nullptr;
    }

    static bool hasSessionBus() {
        const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
        // An explicit bus address is enough; otherwise the per-user bus socket under the runtime
        // directory must exist.
        if (address && *address) return true;
        const char* runtime = g_getenv("XDG_RUNTIME_DIR");
        if (!runtime || !*runtime) return false;
        GText path(g_build_filename(runtime, "bus", nullptr));
        return g_file_test(path.get(), G_FILE_TEST_EXISTS);
    }

    static void onFocus(AtspiEvent* event, void* context) {
        auto* self = static_cast<AtSpiAccessibility*>(context);
        // A nonzero detail1 means focus was gained. A loss clears focused_ only when it names the
        // kept element, so a late loss from the previous element does not clear the new one.
        if (event->detail1 && event->source) {
            self->focused_.reset(ATSPI_ACCESSIBLE(g_object_ref(event->source)));
        } else if (sameAccessible(event->source, self->focused_.get())) {
            self->focused_.reset();
        }
        releaseEvent(event);
    }

    static std::optional<std::string> value(AtspiAccessible* accessible) {
        GObjectHandle<AtspiText> text(atspi_accessible_get_text_iface(accessible));
        if (!text) return std::nullopt;
        ErrorSink errors;
        const gint count = atspi_text_get_character_count(text.get(), errors.out());
        // A negative count reads as nothing.
        if (errors.failed() || count < 0) return std::nullopt;
        // Reads from 0 to the character count, that is, the whole text.
        GText content(atspi_text_get_text(text.get(), 0, count, errors.out()));
        if (errors.failed() || !content) return std::nullopt;
        return std::string(content.get());
    }

    static std::optional<std::string> selectedText(AtspiAccessible* accessible) {
        // An empty caret range yields the empty text at that offset.
        const auto range = selection(accessible);
        if (!range) return std::nullopt;
        // Looked up again; a successful selection() shows the element has a text interface.
        GObjectHandle<AtspiText> text(atspi_accessible_get_text_iface(accessible));
        ErrorSink errors;
        GText content(atspi_text_get_text(text.get(), range->first, range->second, errors.out()));
        if (errors.failed() || !content) return std::nullopt;
        return std::string(content.get());
    }

    // The first selection, or an empty range at the caret; offsets in characters.
    static std::optional<std::pair<gint, gint>> selection(AtspiAccessible* accessible) {
        GObjectHandle<AtspiText> text(atspi_accessible_get_text_iface(accessible));
        if (!text) return std::nullopt;
        ErrorSink errors;
        const gint selections = atspi_text_get_n_selections(text.get(), errors.out());
        // With no usable selection, the caret offset is used.
        if (!errors.failed() && selections > 0) {
            AtspiRange* range = atspi_text_get_selection(text.get(), 0, errors.out());
            if (range) {
                const std::pair<gint, gint> result{range->start_offset, range->end_offset};
                g_free(range);
                // Reversed or negative ranges are not trusted and fall through to the caret.
                if (!errors.failed() && result.first >= 0 && result.second >= result.first) return result;
            }
        }
        // out() clears any error left over from the selection calls.
        const gint caret = atspi_text_get_caret_offset(text.get(), errors.out());
        if (errors.failed() || caret < 0) return std::nullopt;
        return std::pair<gint, gint>{caret, caret};
    }

    // Roles in the application's words; a password field is the secure text field.
    static std::optional<std::string> role(AtspiAccessible* accessible) {
        ErrorSink errors;
        const AtspiRole role = atspi_accessible_get_role(accessible, errors.out());
        if (errors.failed()) return std::nullopt;
        switch (role) {
        // Text roles get the application-style names; every other role falls back to the library's
        // role name.
        case ATSPI_ROLE_PASSWORD_TEXT: return "AXSecureTextField";
        case ATSPI_ROLE_ENTRY: return "AXTextField";
        case ATSPI_ROLE_TEXT:
        case ATSPI_ROLE_PARAGRAPH:
        case ATSPI_ROLE_DOCUMENT_TEXT: return "AXTextArea";
        default: break;
        }
        GText name(atspi_accessible_get_role_name(accessible, errors.out()));
        if (errors.failed() || !name) return std::nullopt;
        return std::string(name.get());
    }

    bool isStarted_ = false;
    GObjectHandle<AtspiEventListener> focusListener_;
    GObjectHandle<AtspiAccessible> focused_;
};

}  // namespace

std::unique_ptr<Accessibility> makeAtSpiAccessibility() { return std::make_unique<AtSpiAccessibility>(); }

}  // namespace platform::desktop::atspi
