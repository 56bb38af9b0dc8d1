#include "platform/system/SecureRandom.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "platform/foundation/PlatformError.h"

namespace platform::system {

void fillSecureRandom(void* buffer, size_t sizeBytes) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    size_t filled = 0;
    while (filled < sizeBytes) {
        const ssize_t got = getrandom(bytes + filled, sizeBytes - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw platform::foundation::PlatformException(
                platform::foundation::PlatformError::posix("getrandom", errno));
        }
        filled += static_cast<size_t>(got);
    }
}

platform::foundation::Uuid makeUuid() {
    platform::foundation::Uuid::Bytes b;
    fillSecureRandom(b.data(), b.size());
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return platform::foundation::Uuid(b);
}

std::string makeUuidString() { return makeUuid().uuidString(); }

}  // namespace platform::system
