#include "speech/Shared/AudioStreamError.h"

#include <string>

namespace tessaro {

// The error has no text of its own; it reads as the platform's generic description of a case.
AudioStreamError::AudioStreamError(Case kind)
    : Error("The operation couldn\xE2\x80\x99t be completed. (Tessaro.AudioStreamError error " +
            std::to_string(static_cast<int>(kind)) + ".)"),
      kind_(kind) {}

}  // namespace tessaro
