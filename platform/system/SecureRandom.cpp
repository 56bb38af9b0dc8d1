#include "platform/system/SecureRandom.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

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

std::string makeUuidString() {
    uint8_t b[16];
    fillSecureRandom(b, sizeof b);
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

}  // namespace platform::system
