/*
 * Runs RunLoop work on a GLib main context: queued blocks, timers and descriptor watches all
 * become GSources attached to the loop's context. A timer or watch shares one CallbackState
 * between its RunLoopSource handle and a heap copy handed to GLib as callback data, so either side
 * may outlive the other, and the atomic flag tells the callback to stop. Queued blocks go into a
 * mutex-guarded deque drained by one idle source that exists only while blocks wait. run()
 * acquires the context and iterates it until stop() sets the flag and wakes the context.
 */
#include "platform/system/GLibRunLoop.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include "platform/system/SystemLog.h"

namespace platform::system {
namespace {

// Exceptions cannot cross GLib's C frames: a failing callback is logged and the loop goes on.
template <typename Call>
void runGuarded(Call&& call) {
    try {
        call();
    } catch (const std::exception& error) {
        systemLogSink()->write({"platform", "RunLoop", LogType::fault,
                                std::string("run loop callback threw: ") + error.what()});
    } catch (...) {
        systemLogSink()->write({"platform", "RunLoop", LogType::fault, "run loop callback threw"});
    }
}

// One timer or watch: the GSource and the state its callback reads. The callback holds the
// state, not the registration, so dropping the handle destroys the source.
struct CallbackState {
    // Atomic because invalidate may come from any thread while the loop thread reads it in a
    // callback; once false the callback returns G_SOURCE_REMOVE.
    std::atomic<bool> valid{true};
    // Read only by fireTimer; watches keep the default and run until invalidated.
    bool repeats = true;
    std::function<void()> action;
    std::function<void(unsigned)> ioHandler;
};

class GLibRegistration final : public RunLoopSource::Registration {
public:
    // Takes its own references to source and context, so both stay usable for destroy and unref
    // whatever happens to the other references.
    GLibRegistration(GSource* source, GMainContext* context, std::shared_ptr<CallbackState> state)
        : source_(g_source_ref(source)), context_(g_main_context_ref(context)), state_(std::move(state)) {}
    ~GLibRegistration() override {
        g_source_destroy(source_);
        g_source_unref(source_);
        g_main_context_unref(context_);
    }
    void invalidate() override {
        // The flag goes first, so a callback already dispatched on the loop thread sees it and
        // asks GLib to remove the source.
        state_->valid = false;
        g_source_destroy(source_);
    }
    bool isValid() const override { return state_->valid; }

private:
    GSource* source_;
    GMainContext* context_;
    std::shared_ptr<CallbackState> state_;
};

void releaseState(gpointer data) { delete static_cast<std::shared_ptr<CallbackState>*>(data); }

gboolean fireTimer(gpointer data) {
    // Copies the shared_ptr so the state survives even when the action drops its own handle, which
    // destroys the source and deletes the heap copy behind data.
    auto state = *static_cast<std::shared_ptr<CallbackState>*>(data);
    if (!state->valid) return G_SOURCE_REMOVE;
    // A one-shot timer is marked invalid before its action runs, so isValid is already false
    // inside the action and the return below removes the source.
    if (!state->repeats) state->valid = false;
    runGuarded(state->action);
    return state->repeats && state->valid ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

gboolean fireWatch(gint, GIOCondition condition, gpointer data) {
    auto state = *static_cast<std::shared_ptr<CallbackState>*>(data);
    if (!state->valid) return G_SOURCE_REMOVE;
    // G_IO_PRI counts as readable and G_IO_NVAL as error.
    unsigned events = 0;
    if (condition & (G_IO_IN | G_IO_PRI)) events |= IoEvents::readable;
    if (condition & G_IO_OUT) events |= IoEvents::writable;
    if (condition & G_IO_HUP) events |= IoEvents::hangup;
    if (condition & (G_IO_ERR | G_IO_NVAL)) events |= IoEvents::error;
    runGuarded([&] { state->ioHandler(events); });
    return state->valid ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// The source arrives with one reference from its creation; the context takes one on attach and
// GLibRegistration another, and the creation reference is dropped at the end.
RunLoopSource attach(GSource* source, GMainContext* context, std::shared_ptr<CallbackState> state,
                     GSourceFunc callback) {
    g_source_set_callback(source, callback, new std::shared_ptr<CallbackState>(state), releaseState);
    g_source_attach(source, context);
    auto registration = std::make_shared<GLibRegistration>(source, context, std::move(state));
    g_source_unref(source);
    return RunLoopSource(std::move(registration));
}

}  // namespace

struct GLibRunLoop::Impl {
    GMainContext* context = nullptr;
    bool processMain = false;
    std::atomic<bool> stopRequested{false};
    // Set when the constructor makes Impl, so a loop with its own context belongs to the
    // constructing thread.
    std::thread::id owner = std::this_thread::get_id();

    std::mutex mutex;
    std::deque<std::function<void()>> queue;
    GSource* drainSource = nullptr;  // attached while the queue holds blocks

    // A pending drain source is destroyed first so its callback can never run with a pointer to a
    // freed Impl.
    ~Impl() {
        if (drainSource) {
            g_source_destroy(drainSource);
            g_source_unref(drainSource);
        }
        g_main_context_unref(context);
    }

    static gboolean drain(gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        std::deque<std::function<void()>> blocks;
        GSource* source = nullptr;
        {
            std::lock_guard lock(impl->mutex);
            // Queue and source pointer are taken together under the lock, so a block enqueued from
            // a running block or another thread finds no drain source and attaches a fresh one; it
            // runs in a later iteration.
            blocks.swap(impl->queue);
            std::swap(source, impl->drainSource);
        }
        // Drops the reference from g_idle_source_new; returning G_SOURCE_REMOVE lets the context
        // drop its own.
        g_source_unref(source);
        for (auto& block : blocks) runGuarded(block);
        return G_SOURCE_REMOVE;
    }
};

GLibRunLoop::GLibRunLoop() : GLibRunLoop(false) {}

GLibRunLoop::GLibRunLoop(bool processMain) : impl_(std::make_shared<Impl>()) {
    impl_->processMain = processMain;
    // The main loop takes a reference on GLib's default context; any other loop owns a new
    // context. ~Impl unreferences either.
    impl_->context = processMain ? g_main_context_ref(g_main_context_default()) : g_main_context_new();
}

std::shared_ptr<GLibRunLoop> GLibRunLoop::makeMain() { return std::shared_ptr<GLibRunLoop>(new GLibRunLoop(true)); }

GLibRunLoop::~GLibRunLoop() = default;

bool GLibRunLoop::isLoopThread() const {
    // On Linux the main thread's thread id is the process id.
    if (impl_->processMain) return ::gettid() == ::getpid();
    return std::this_thread::get_id() == impl_->owner;
}

void GLibRunLoop::enqueue(std::function<void()> block) {
    std::lock_guard lock(impl_->mutex);
    impl_->queue.push_back(std::move(block));
    // A pending drain source will pick up this block too.
    if (impl_->drainSource) return;
    // One idle source drains the whole queue, so blocks keep their order whatever GLib does with
    // sources of equal priority.
    impl_->drainSource = g_idle_source_new();
    g_source_set_priority(impl_->drainSource, G_PRIORITY_DEFAULT);
    g_source_set_callback(impl_->drainSource, &Impl::drain, impl_.get(), nullptr);
    g_source_attach(impl_->drainSource, impl_->context);
}

RunLoopSource GLibRunLoop::scheduleTimer(Clock::duration interval, bool repeats, std::function<void()> action) {
    if (repeats && interval <= Clock::duration::zero())
        throw std::invalid_argument("a repeating timer needs a positive interval");
    // GLib counts whole milliseconds; round up so a timer never fires early.
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(std::max(interval, Clock::duration::zero()));
    auto state = std::make_shared<CallbackState>();
    state->repeats = repeats;
    state->action = std::move(action);
    // Example: 1.5 ms became 2 ms above; a negative one-shot interval became 0 ms, which GLib
    // dispatches as soon as the loop iterates.
    return attach(g_timeout_source_new(static_cast<guint>(milliseconds.count())), impl_->context, std::move(state),
                  fireTimer);
}

RunLoopSource GLibRunLoop::watchFileDescriptor(int fd, unsigned events, std::function<void(unsigned)> handler) {
    // Hangup, error and invalid-descriptor conditions are always watched, whatever events asks
    // for.
    unsigned condition = G_IO_HUP | G_IO_ERR | G_IO_NVAL;
    if (events & IoEvents::readable) condition |= G_IO_IN | G_IO_PRI;
    if (events & IoEvents::writable) condition |= G_IO_OUT;
    auto state = std::make_shared<CallbackState>();
    state->ioHandler = std::move(handler);
    return attach(g_unix_fd_source_new(fd, static_cast<GIOCondition>(condition)), impl_->context, std::move(state),
                  G_SOURCE_FUNC(fireWatch));
}

void GLibRunLoop::run() {
    // g_main_context_acquire fails while another thread owns the context, so two threads cannot
    // run the same loop.
    if (!isLoopThread() || !g_main_context_acquire(impl_->context))
        throw std::logic_error("a run loop runs only on its own thread");
    while (!impl_->stopRequested.exchange(false)) g_main_context_iteration(impl_->context, TRUE);
    g_main_context_release(impl_->context);
}

void GLibRunLoop::stop() {
    impl_->stopRequested = true;
    // Wakes a run() blocked in g_main_context_iteration so it rechecks the flag instead of waiting
    // for the next source.
    g_main_context_wakeup(impl_->context);
}

RunLoop::Clock::time_point GLibRunLoop::now() const { return Clock::now(); }

}  // namespace platform::system
