#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace platform::concurrency {

// A thread with a name and a stack size of the caller's choosing. The system keeps 15 bytes of
// a thread's name: it gets the longest prefix of the name that fits and ends on a whole UTF-8
// character. Destroying a thread that was not joined joins it.
class NamedThread {
public:
    static constexpr size_t systemNameBytes = 15;

    // Starts the body at once; throws std::system_error when the thread cannot be made.
    NamedThread(std::string name, size_t stackSizeBytes, std::function<void()> body);
    ~NamedThread();
    NamedThread(const NamedThread&) = delete;
    NamedThread& operator=(const NamedThread&) = delete;

    void join();
    const std::string& name() const { return name_; }

    // The part of a name the system keeps.
    static std::string systemName(std::string_view name);

private:
    struct Start;
    std::string name_;
    unsigned long handle_ = 0;
    bool joinable_ = false;
};

}  // namespace platform::concurrency
