#include "platform/desktop/X11/CanberraSounds.h"

#include <array>
#include <string>
#include <utility>

#include <canberra.h>
#include <dlfcn.h>

namespace platform::desktop::x11 {
namespace {

struct ContextCloser {
    void operator()(ca_context* context) const { ca_context_destroy(context); }
};
using ContextPtr = std::unique_ptr<ca_context, ContextCloser>;

struct SoundName {
    std::string_view systemName;
    const char* eventId;  // of the freedesktop sound naming scheme
};

constexpr std::array<SoundName, 1> soundNames{{
    {"Glass", "complete"},
}};

// libasound's error hook (snd_lib_error_set_handler), by its documented signature.
using AlsaErrorHandler = void (*)(const char* file, int line, const char* function, int error, const char* format, ...);
using AlsaSetErrorHandler = int (*)(AlsaErrorHandler handler);

void ignoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

// Canberra's ALSA backend reports every device it cannot open on standard error ("ALSA lib ...",
// eight lines a sound on a machine without one), straight into the application's log. Canberra
// loads libasound through a plugin of its own; loading the same library here, and keeping it,
// lets its error hook be set to nothing before any sound is tried. Without libasound there is
// nothing to quiet.
void quietAlsa() {
    static const bool done = [] {
        void* alsa = ::dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
        if (!alsa) return false;
        const auto setHandler = reinterpret_cast<AlsaSetErrorHandler>(::dlsym(alsa, "snd_lib_error_set_handler"));
        if (setHandler) setHandler(ignoreAlsaError);
        return true;
    }();
    (void)done;
}

class CanberraSound final : public Sound {
public:
    CanberraSound(std::shared_ptr<ca_context> context, const char* eventId, uint32_t playId)
        : context_(std::move(context)), eventId_(eventId), playId_(playId) {}

    bool play() override {
        return ca_context_play(context_.get(), playId_, CA_PROP_EVENT_ID, eventId_, CA_PROP_CANBERRA_CACHE_CONTROL,
                               "permanent", nullptr) == CA_SUCCESS;
    }
    void stop() override { ca_context_cancel(context_.get(), playId_); }
    bool isPlaying() override {
        int playing = 0;
        return ca_context_playing(context_.get(), playId_, &playing) == CA_SUCCESS && playing != 0;
    }

private:
    std::shared_ptr<ca_context> context_;
    const char* eventId_;
    uint32_t playId_;
};

class CanberraSounds final : public Sounds {
public:
    std::shared_ptr<Sound> systemSound(std::string_view name) override {
        const SoundName* found = nullptr;
        for (const auto& entry : soundNames)
            if (entry.systemName == name) found = &entry;
        if (!found) return nullptr;
        if (!context_ && !open()) return nullptr;
        return std::make_shared<CanberraSound>(context_, found->eventId, nextPlayId_++);
    }

private:
    bool open() {
        quietAlsa();
        ca_context* raw = nullptr;
        if (ca_context_create(&raw) != CA_SUCCESS) return false;
        ContextPtr context(raw);
        if (ca_context_open(raw) != CA_SUCCESS) return false;
        context_ = std::shared_ptr<ca_context>(context.release(), ContextCloser{});
        return true;
    }

    std::shared_ptr<ca_context> context_;
    uint32_t nextPlayId_ = 1;
};

}  // namespace

std::shared_ptr<Sounds> makeCanberraSounds() { return std::make_shared<CanberraSounds>(); }

}  // namespace platform::desktop::x11
