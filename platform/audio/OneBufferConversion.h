#pragma once

#include <exception>

#include "platform/audio/AudioFormatConverter.h"
#include "platform/audio/PCMBuffer.h"

namespace platform::audio {

// Converts one input buffer into `output`: the input block hands the buffer over on its first
// call and answers every later call with `afterInput` (noDataNow keeps a stream open for the
// next buffer, endOfStream drains the converter).
AudioFormatConverter::OutputStatus convertOneBuffer(AudioFormatConverter& converter, const PCMBuffer& input,
                                                    PCMBuffer& output, AudioFormatConverter::InputStatus afterInput,
                                                    std::exception_ptr& error);

}  // namespace platform::audio
