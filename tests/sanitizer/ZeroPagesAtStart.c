// At exit the leak checker reads the whole of the executable's zero-initialized data for pointers,
// most of it the sanitizer runtime's own tables that nothing ever wrote: some 2,400 pages, each
// read a page fault of its own, which on a virtual machine cost a test process about a fifth of
// its start-up and exit. One call before anything runs maps them all at once. Until written they
// stay the shared zero page; a kernel without the call leaves them as they were.
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif

extern char __bss_start[], _end[];

static void mapZeroPages(void) {
    const uintptr_t page = (uintptr_t)getpagesize();
    // The page holding the start is shared with initialized data, so whole pages begin after it.
    const uintptr_t begin = ((uintptr_t)__bss_start + page - 1) & ~(page - 1);
    const uintptr_t end = ((uintptr_t)_end + page - 1) & ~(page - 1);
    if (end > begin) (void)madvise((void*)begin, end - begin, MADV_POPULATE_READ);
}

__attribute__((section(".preinit_array"), used)) static void (*const mapZeroPagesAtStart)(void) = mapZeroPages;
