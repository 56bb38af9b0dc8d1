#pragma once

#include <cstddef>
#include <string>

#include "platform/foundation/Uuid.h"
#include "platform/ml/Float16.h"

namespace platform::system {

// Fills the buffer from the system's secure random source; throws PlatformException on failure.
void fillSecureRandom(void* buffer, size_t sizeBytes);

// Fills destination with count values drawn independently and uniformly from the closed range
// [lower, upper] (24 bits of resolution, both ends reachable) from the secure random source.
// Throws PlatformException when the source fails; lower <= upper, both finite.
void fillSecureUniform(float* destination, size_t count, float lower, float upper);
// The same values drawn as 32-bit floats into one scratch buffer and converted in one pass into
// destination (the storage of a half-precision array, say).
void fillSecureUniformFloat16(platform::ml::Float16* destination, size_t count, float lower, float upper);

// A random (version 4) UUID.
platform::foundation::Uuid makeUuid();

// A random (version 4) UUID in upper case: "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
std::string makeUuidString();

}  // namespace platform::system
