#pragma once

#include <string>

namespace platform::system {

// A shared library loaded by its name when first needed, so that a process which never uses it
// does not map and relocate it (and everything it needs) at start. It stays loaded until exit.
class SharedLibrary {
public:
    // Throws PlatformException naming the library when it cannot be loaded.
    explicit SharedLibrary(const char* soname);

    // The address of an exported routine, converting to a pointer of the routine's declared type
    // (`decltype(&curl_easy_init) easyInit = library.routine("curl_easy_init");`). Throws
    // PlatformException naming the routine when the library does not export it.
    class Routine {
    public:
        explicit Routine(void* address) : address_(address) {}
        template <typename Function>
        operator Function*() const {
            return reinterpret_cast<Function*>(address_);
        }

    private:
        void* address_;
    };
    Routine routine(const char* name) const;

private:
    void* handle_;
    std::string soname_;
};

}  // namespace platform::system
