/*
 * Starts a pthread with a chosen stack size and hands it a heap block holding its shortened name
 * and its body. The thread names itself, then runs the body. join() joins at most once.
 */
#include "platform/concurrency/NamedThread.h"

#include <memory>
#include <system_error>
#include <type_traits>
#include <utility>

#include <pthread.h>

namespace platform::concurrency {

static_assert(std::is_same_v<pthread_t, unsigned long>, "the handle is kept as the system's thread id");

struct NamedThread::Start {
    std::string systemName;
    std::function<void()> body;

    static void* run(void* argument) {
        // Takes the start block over from the creator and frees it when the body returns.
        const std::unique_ptr<Start> start(static_cast<Start*>(argument));
        ::pthread_setname_np(::pthread_self(), start->systemName.c_str());
        start->body();
        return nullptr;
    }
};

std::string NamedThread::systemName(std::string_view name) {
    if (name.size() <= systemNameBytes) return std::string(name);
    size_t end = systemNameBytes;
    // Never cut inside a character: step back over continuation bytes to its first byte.
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return std::string(name.substr(0, end));
}

NamedThread::NamedThread(std::string name, size_t stackSizeBytes, std::function<void()> body)
    : name_(std::move(name)) {
    pthread_attr_t attributes;
    if (const int error = ::pthread_attr_init(&attributes); error != 0) {
        throw std::system_error(error, std::generic_category(), "pthread_attr_init");
    }
    // A stack-size failure is kept in error and skips pthread_create, so the attributes are always
    // destroyed before anything throws.
    int error = ::pthread_attr_setstacksize(&attributes, stackSizeBytes);
    auto start = std::make_unique<Start>(Start{systemName(name_), std::move(body)});
    pthread_t thread{};
    // start is released only after creation succeeds; on failure the unique_ptr still frees it.
    if (error == 0) error = ::pthread_create(&thread, &attributes, &Start::run, start.get());
    ::pthread_attr_destroy(&attributes);
    if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_create");
    start.release();  // the thread owns it now
    handle_ = thread;
    joinable_ = true;
}

NamedThread::~NamedThread() { join(); }

void NamedThread::join() {
    if (!joinable_) return;
    // Cleared before joining, so a second join() or the destructor does nothing.
    joinable_ = false;
    ::pthread_join(static_cast<pthread_t>(handle_), nullptr);
}

}  // namespace platform::concurrency
