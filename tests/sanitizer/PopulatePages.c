// A sanitizer test process touches tens of megabytes it never had before: the shadow of every
// module's globals as AddressSanitizer poisons their redzones, the runtimes' own tables (a stack
// depot of several megabytes), the executable's data as the globals are registered, and at exit
// every page of every module's data and bss, which the leak check reads through. Taken a page at
// a time, each first touch is a page fault, and on a virtual machine a fault costs tens of
// microseconds: thousands of them were most of what remained of a test process's start-up.
// Before anything else in the executable runs, this maps those pages in a few calls, about a
// microsecond a page. Nothing else changes: where the kernel lacks the advice (before 5.14), or
// a range is not mapped, the pages are simply faulted in as before.
#define _GNU_SOURCE
#include <link.h>
#include <sanitizer/asan_interface.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

struct Shadow {
    uintptr_t scale;
    uintptr_t offset;
    uintptr_t page;
};

static void populate(uintptr_t begin, uintptr_t end, uintptr_t page, int advice) {
    begin &= ~(page - 1);
    end = (end + page - 1) & ~(page - 1);
    if (end > begin) (void)madvise((void*)begin, end - begin, advice);
}

// Writable segments: their shadow and their bss are written soon, their file-backed part read.
static int populateModule(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    const struct Shadow* shadow = data;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)* segment = &info->dlpi_phdr[i];
        if (segment->p_type != PT_LOAD || !(segment->p_flags & PF_W) || segment->p_memsz == 0) continue;
        const uintptr_t begin = info->dlpi_addr + segment->p_vaddr;
        const uintptr_t fileEnd = begin + segment->p_filesz;
        const uintptr_t end = begin + segment->p_memsz;
        populate((begin >> shadow->scale) + shadow->offset, (end >> shadow->scale) + shadow->offset + 1,
                 shadow->page, MADV_POPULATE_WRITE);
        // The page that holds the end of the file's part is already there.
        populate(fileEnd + shadow->page - 1, end, shadow->page, MADV_POPULATE_WRITE);
        populate(begin, fileEnd, shadow->page, MADV_POPULATE_READ);
    }
    return 0;
}

static void populateAtStart(void) {
    size_t scale = 0, offset = 0;
    __asan_get_shadow_mapping(&scale, &offset);
    struct Shadow shadow = {scale, offset, (uintptr_t)sysconf(_SC_PAGESIZE)};
    dl_iterate_phdr(populateModule, &shadow);
}

// The executable's pre-initialization runs after every library is loaded and the sanitizer
// runtime has started, and before any constructor registers a global.
__attribute__((section(".preinit_array"), used)) static void (*const populateEntry)(void) = populateAtStart;
