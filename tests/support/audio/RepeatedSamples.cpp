/*
 * Builds a read-only span of one block repeated many times without storing every copy. One unit of
 * whole blocks is written once to an anonymous memory file, then mapped again and again, side by
 * side, into one reserved address range. The destructor unmaps the whole range in one call.
 */
#include "tests/support/audio/RepeatedSamples.h"

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace tessaro::testing {

namespace {

// Few large mappings rather than many small ones: the kernel limits a process's mappings.
constexpr size_t repeatedUnitMinimumBytes = size_t{4} << 20;

[[noreturn]] void throwRepeatedSamplesError(const char* operation) {
    throw std::system_error(errno, std::generic_category(), operation);
}

}  // namespace

RepeatedSamples::RepeatedSamples(std::span<const float> block, size_t count) : count_(count) {
    if (block.empty()) throw std::invalid_argument("RepeatedSamples needs a block of at least one sample");
    // One unit holds whole blocks and whole pages, so every mapped copy continues the last.
    const size_t pageBytes = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t blockBytes = block.size_bytes();
    // Example: a 3-sample block is 12 bytes, and with 4096-byte pages the lcm is 12288. Doubling
    // nine times gives 6291456 bytes, which is still a multiple of both and at least the 4 MiB
    // minimum.
    size_t unitBytes = std::lcm(blockBytes, pageBytes);
    while (unitBytes < repeatedUnitMinimumBytes) unitBytes *= 2;
    std::vector<float> unit(unitBytes / sizeof(float));
    for (size_t i = 0; i < unit.size(); ++i) unit[i] = block[i % block.size()];

    // Rounds up to whole units and maps at least one unit even for count 0; samples past count are
    // mapped but lie outside the span.
    const size_t units = std::max<size_t>(1, (count * sizeof(float) + unitBytes - 1) / unitBytes);
    mappedBytes_ = units * unitBytes;
    const int fd = ::memfd_create("repeated-samples", MFD_CLOEXEC);
    if (fd < 0) throwRepeatedSamplesError("memfd_create");
    // errno is saved first because close and munmap may change it before the error is thrown.
    const auto fail = [&](const char* operation) {
        const int error = errno;
        ::close(fd);
        if (data_ != nullptr) ::munmap(data_, mappedBytes_);
        errno = error;
        throwRepeatedSamplesError(operation);
    };
    if (::ftruncate(fd, static_cast<off_t>(unitBytes)) != 0) fail("ftruncate");
    const auto* bytes = reinterpret_cast<const char*>(unit.data());
    // pwrite may write less than asked, so the loop resumes at the offset reached. It retries on
    // EINTR and treats a zero-byte write as failure, so it cannot spin.
    for (size_t written = 0; written < unitBytes;) {
        const ssize_t n = ::pwrite(fd, bytes + written, unitBytes - written, static_cast<off_t>(written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("pwrite");
        written += static_cast<size_t>(n);
    }
    // Reserves the whole range with no access and no backing so the units land contiguously; each
    // MAP_FIXED mapping below replaces its own slice.
    void* range = ::mmap(nullptr, mappedBytes_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (range == MAP_FAILED) fail("mmap");
    data_ = static_cast<float*>(range);
    for (size_t u = 0; u < units; ++u) {
        void* at = reinterpret_cast<char*>(range) + u * unitBytes;
        if (::mmap(at, unitBytes, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) fail("mmap");
    }
    ::close(fd);
}

RepeatedSamples::~RepeatedSamples() {
    if (data_ != nullptr) ::munmap(data_, mappedBytes_);
}

}  // namespace tessaro::testing
