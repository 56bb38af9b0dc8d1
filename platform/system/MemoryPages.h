#pragma once

#include <cstddef>

namespace platform::system {

// Makes the whole pages inside [data, data + sizeBytes) of the caller's own writable memory
// resident in one call, as large pages where the kernel offers them, instead of one page fault
// per page on first write. Contents are unchanged. A hint only: where the kernel declines, the
// pages fault in on first write as usual. Any thread may call it.
void populateForWriting(void* data, size_t sizeBytes) noexcept;

}  // namespace platform::system
