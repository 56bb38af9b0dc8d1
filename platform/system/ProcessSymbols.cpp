#include "platform/system/ProcessSymbols.h"

#include <dlfcn.h>

namespace platform::system {

void* lookupProcessSymbol(const char* name) {
    // The process's own handle; it is never closed.
    static void* const process = dlopen(nullptr, RTLD_NOW);
    if (process == nullptr) return nullptr;
    return dlsym(process, name);
}

}  // namespace platform::system
