// GCC's AddressSanitizer guards every global of a translation unit, and under
// UndefinedBehaviorSanitizer those include the compiler's own record of each check site
// (".Lubsan_data…", ".Lubsan_type…"): some 650,000 in a test executable. Registering and
// poisoning them one by one was most of a test process's start-up, and found nothing: only the
// UndefinedBehaviorSanitizer runtime reads them, and it is not instrumented. A test executable
// therefore defines the two registration entry points itself and hands the runtime every global
// but those records. A record under another name is simply registered, as before.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>

// The runtime's description of one global (its interface version 8).
struct AsanGlobal {
    const void* begin;
    size_t sizeBytes;
    size_t sizeWithRedzoneBytes;
    const char* name;
    const char* moduleName;
    size_t hasDynamicInit;
    const void* location;
    size_t odrIndicator;
};

typedef void (*GlobalsEntry)(struct AsanGlobal*, size_t);

static int isCheckRecord(const struct AsanGlobal* global) {
    static const char prefix[] = "*.Lubsan_";
    for (size_t i = 0; i + 1 < sizeof prefix; ++i) {
        if (global->name[i] != prefix[i]) return 0;
    }
    return 1;
}

// Hands the runtime each run of globals that lies between check records.
static void forwardOwnGlobals(const char* entryName, GlobalsEntry* entry, struct AsanGlobal* globals,
                              size_t count) {
    if (!*entry) *entry = (GlobalsEntry)dlsym(RTLD_NEXT, entryName);
    size_t i = 0;
    while (i < count) {
        while (i < count && isCheckRecord(&globals[i])) ++i;
        const size_t first = i;
        while (i < count && !isCheckRecord(&globals[i])) ++i;
        if (i > first) (*entry)(globals + first, i - first);
    }
}

void __asan_register_globals(struct AsanGlobal* globals, size_t count) {
    static GlobalsEntry runtime;
    forwardOwnGlobals("__asan_register_globals", &runtime, globals, count);
}

void __asan_unregister_globals(struct AsanGlobal* globals, size_t count) {
    static GlobalsEntry runtime;
    forwardOwnGlobals("__asan_unregister_globals", &runtime, globals, count);
}
