/*
 * Fills buffers from the kernel's getrandom and builds uniform floats, half floats and version 4
 * UUIDs from those bytes.
 */
#include "platform/system/SecureRandom.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/foundation/PlatformError.h"

namespace platform::system {

void fillSecureRandom(void* buffer, size_t sizeBytes) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    size_t filled = 0;
    while (filled < sizeBytes) {
        // getrandom may return fewer bytes than asked or be interrupted by a signal; the loop
        // keeps asking until every byte is filled.
        const ssize_t got = getrandom(bytes + filled, sizeBytes - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw platform::foundation::PlatformException(
                platform::foundation::PlatformError::posix("getrandom", errno));
        }
        filled += static_cast<size_t>(got);
    }
}

void fillSecureUniform(float* destination, size_t count, float lower, float upper) {
    if (count == 0) return;
    // The random words are drawn into the destination itself, then turned into floats in place.
    static_assert(sizeof(float) == sizeof(uint32_t));
    fillSecureRandom(destination, count * sizeof(float));
    constexpr uint32_t steps = (uint32_t{1} << 24) - 1;  // 2^24 values from lower to upper
    const double scale = (static_cast<double>(upper) - static_cast<double>(lower)) / steps;
    for (size_t i = 0; i < count; ++i) {
        uint32_t word = 0;
        std::memcpy(&word, &destination[i], sizeof word);
        // The top 24 bits give a step from 0 to 2^24 - 1; the top step maps exactly to upper, so
        // both ends are reachable. Example for [0, 1]: step 2^23 gives 8388608 / 16777215, about
        // 0.50000003.
        const uint32_t step = word >> 8;
        destination[i] = step == steps ? upper : static_cast<float>(lower + scale * step);
    }
}

void fillSecureUniformFloat16(platform::ml::Float16* destination, size_t count, float lower, float upper) {
    if (count == 0) return;
    // Drawn as floats and then converted, so the range rules match fillSecureUniform.
    const auto drawn = std::make_unique_for_overwrite<float[]>(count);
    fillSecureUniform(drawn.get(), count, lower, upper);
    platform::ml::convertFloatToFloat16(drawn.get(), destination, count);
}

platform::foundation::Uuid makeUuid() {
    platform::foundation::Uuid::Bytes b;
    fillSecureRandom(b.data(), b.size());
    // Fixes the version nibble to 4 and the two variant bits to 10; the other 122 bits stay
    // random.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return platform::foundation::Uuid(b);
}

std::string makeUuidString() { return makeUuid().uuidString(); }

}  // namespace platform::system
