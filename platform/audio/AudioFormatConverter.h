#pragma once

#include <cstdint>
#include <exception>
#include <functional>

#include "platform/audio/AudioFormat.h"
#include "platform/audio/PCMBuffer.h"

namespace platform::audio {

// A pull-driven converter of a stream of PCM buffers from one format to another. Each convert()
// call asks the input block for buffers until the output buffer is full, the block has nothing for
// now, or the input has ended and every frame is out.
class AudioFormatConverter {
public:
    enum class InputStatus { haveData, noDataNow, endOfStream };
    enum class OutputStatus { haveData, inputRanDry, endOfStream, error };

    // Asked for about `framesRequested` frames; sets the status and returns a buffer of the input
    // format with haveData (null otherwise). The converter copies what it needs before the block
    // is called again, so the block may refill the same buffer each time.
    using InputBlock = std::function<const PCMBuffer*(uint32_t framesRequested, InputStatus& status)>;

    virtual ~AudioFormatConverter() = default;

    virtual const AudioFormat& inputFormat() const noexcept = 0;
    virtual const AudioFormat& outputFormat() const noexcept = 0;

    // Fills `output` (of the output format) from frame 0 and sets its frame length. Returns
    // haveData when it is full, inputRanDry when the block had nothing for now, endOfStream once
    // the input has ended and every frame has been delivered (also on later calls, with 0 frames),
    // and error, normally with `error` set, when the conversion fails.
    virtual OutputStatus convert(PCMBuffer& output, std::exception_ptr& error, const InputBlock& input) = 0;
};

}  // namespace platform::audio
