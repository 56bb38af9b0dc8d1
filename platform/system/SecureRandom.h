#pragma once

#include <cstddef>
#include <string>

#include "platform/foundation/Uuid.h"

namespace platform::system {

// Fills the buffer from the system's secure random source; throws PlatformException on failure.
void fillSecureRandom(void* buffer, size_t sizeBytes);

// A random (version 4) UUID.
platform::foundation::Uuid makeUuid();

// A random (version 4) UUID in upper case: "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
std::string makeUuidString();

}  // namespace platform::system
