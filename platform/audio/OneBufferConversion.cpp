/*
 * Feeds a single PCMBuffer to an AudioFormatConverter through its input block and returns the
 * converter's output status.
 */
#include "platform/audio/OneBufferConversion.h"

namespace platform::audio {

AudioFormatConverter::OutputStatus convertOneBuffer(AudioFormatConverter& converter, const PCMBuffer& input,
                                                    PCMBuffer& output, AudioFormatConverter::InputStatus afterInput,
                                                    std::exception_ptr& error) {
    // The block shares this flag across every call the converter makes within this one convert. It
    // ignores the requested frame count, so the whole buffer goes over at once.
    bool handedOver = false;
    return converter.convert(output, error,
                             [&](uint32_t, AudioFormatConverter::InputStatus& status) -> const PCMBuffer* {
                                 if (handedOver) {
                                     status = afterInput;
                                     return nullptr;
                                 }
                                 handedOver = true;
                                 status = AudioFormatConverter::InputStatus::haveData;
                                 return &input;
                             });
}

}  // namespace platform::audio
