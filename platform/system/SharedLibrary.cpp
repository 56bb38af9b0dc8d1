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
