#include "platform/system/SharedLibrary.h"

#include <dlfcn.h>

#include "platform/foundation/PlatformError.h"

namespace platform::system {

using foundation::PlatformError;
using foundation::PlatformException;

namespace {

PlatformException loadFailure(const std::string& what) {
    const char* detail = ::dlerror();
    return PlatformException(
        PlatformError::make(PlatformError::posixDomain, 0, what + (detail != nullptr ? std::string(": ") + detail : "")));
}

}  // namespace

SharedLibrary::SharedLibrary(const char* soname) : handle_(::dlopen(soname, RTLD_NOW | RTLD_LOCAL)), soname_(soname) {
    if (handle_ == nullptr) throw loadFailure("could not load " + soname_);
}

SharedLibrary::Routine SharedLibrary::routine(const char* name) const {
    ::dlerror();
    void* address = ::dlsym(handle_, name);
    if (address == nullptr) throw loadFailure(soname_ + " has no routine " + name);
    return Routine(address);
}

}  // namespace platform::system

// Read only by AddressSanitizer's runtime. A library loaded here keeps its thread-locals in
// blocks the dynamic loader allocates on first touch. That runtime (clang 16, GCC 12) takes such a
// block that starts 16 bytes into a page for an old glibc's, reads a bogus range from the bytes
// before it and crashes the leak check at exit scanning that range (seen with libsystemd's). The
// leak checker finds the blocks without that tracking, as the loader's own allocations.
extern "C" const char* __asan_default_options() {
    return "intercept_tls_get_addr=0";
}
