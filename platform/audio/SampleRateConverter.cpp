/*
 * Converts PCM buffers to 32-bit float at another sample rate and channel count through the soxr
 * resampler. make checks that the channels can be mapped and creates a resampler only when the
 * rates differ. Each convert call pulls buffers from the caller's input block and maps them to the
 * output's channels in Impl's pending queue. It then copies or resamples pending frames into the
 * output until it is full, the input runs dry or the stream is drained. State carries over between
 * calls and a drained converter stays drained, so one converter serves one stream.
 */
#include "platform/audio/SampleRateConverter.h"

#include <algorithm>
#include <string>
#include <vector>

#include <soxr.h>

#include "platform/foundation/PlatformError.h"

namespace platform::audio {

namespace {

using foundation::PlatformError;
using foundation::PlatformException;

constexpr const char* converterErrorDomain = "com.tessaro.audio.converter";

struct SoxrDeleter {
    void operator()(soxr* handle) const noexcept { soxr_delete(handle); }
};
using SoxrHandle = std::unique_ptr<soxr, SoxrDeleter>;

// Wraps a message as a PlatformException in an exception_ptr, which convert stores in its error
// argument.
std::exception_ptr converterError(std::string description) {
    return std::make_exception_ptr(
        PlatformException(PlatformError::make(converterErrorDomain, -1, std::move(description))));
}

}  // namespace

// Frames handed to the resampler or converted to float in one step: the scratch stays small
// however large a delivered buffer is.
constexpr size_t stepFrames = 8192;

struct SampleRateConverter::Impl {
    SoxrHandle resampler;  // null at equal rates
    uint32_t inputChannels = 1;
    uint32_t outputChannels = 1;

    // Input taken from the block and mapped to the output's channels, interleaved; frames before
    // pendingStart are consumed.
    std::vector<float> pending;
    // Counted in frames while pending holds floats, so offsets into pending multiply it by
    // outputChannels.
    size_t pendingStart = 0;
    // Holds at most stepFrames interleaved input frames at the input's channel count.
    std::vector<float> inputScratch;
    // Interleaved staging for planar multichannel output, capacity frames large, split into planes
    // after the loop.
    std::vector<float> outputScratch;
    // isInputEnded is set once the block reports end of stream, or reports haveData without a
    // buffer. isDrained is set once every pending frame and the resampler's delay line are out.
    bool isInputEnded = false;
    bool isDrained = false;

    // Example: 2048 floats in stereo with pendingStart 1000 give (2048 - 2000) / 2 = 24 frames.
    size_t pendingFrames() const { return (pending.size() - pendingStart * outputChannels) / outputChannels; }

    // Maps `frames` interleaved input frames to the output's channels at `out`.
    void mapChannels(const float* in, size_t frames, float* out) const {
        if (inputChannels == outputChannels) {
            std::copy(in, in + frames * inputChannels, out);
        } else if (outputChannels == 1) {
            // The package's one mixing rule: the mean of the channels.
            const float scale = 1.0f / static_cast<float>(inputChannels);
            for (size_t f = 0; f < frames; ++f) {
                float sum = 0.0f;
                for (size_t c = 0; c < inputChannels; ++c) sum += in[f * inputChannels + c];
                out[f] = sum * scale;
            }
        } else {
            for (size_t f = 0; f < frames; ++f) {
                // Reached only with one input channel, since make allows no other case. in[f] is
                // that frame's single sample, copied to each output channel.
                for (size_t c = 0; c < outputChannels; ++c) out[f * outputChannels + c] = in[f];
            }
        }
    }

    // Planar float input mixed to one channel straight from its planes (the same sums, in the
    // same order, as the interleaved road).
    static void mixPlanes(const PCMBuffer& buffer, uint32_t channels, size_t frames, float* out) {
        const float scale = 1.0f / static_cast<float>(channels);
        const float* first = buffer.floatChannelData(0);
        for (size_t f = 0; f < frames; ++f) out[f] = 0.0f + first[f];
        for (uint32_t c = 1; c < channels; ++c) {
            const float* plane = buffer.floatChannelData(c);
            for (size_t f = 0; f < frames; ++f) out[f] += plane[f];
        }
        for (size_t f = 0; f < frames; ++f) out[f] *= scale;
    }

    void takeInput(const PCMBuffer& buffer) {
        // Drop what was consumed so the vector stays one input block large.
        pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(pendingStart * outputChannels));
        pendingStart = 0;
        // Only the frameLength valid frames are taken, not the whole capacity.
        const uint32_t frames = buffer.frameLength();
        const size_t base = pending.size();
        pending.resize(base + static_cast<size_t>(frames) * outputChannels);
        float* out = pending.data() + base;
        // floatChannelData is non-null only for planar float32 input, so a mono output can copy or
        // mix straight from the planes without float conversion.
        if (outputChannels == 1 && buffer.floatChannelData(0) != nullptr) {
            if (inputChannels == 1) {
                std::copy(buffer.floatChannelData(0), buffer.floatChannelData(0) + frames, out);
            } else {
                mixPlanes(buffer, inputChannels, frames, out);
            }
            return;
        }
        // Other inputs are converted stepFrames at a time: a 20000-frame buffer goes in steps of
        // 8192, 8192 and 3616 frames, each written at its frame offset in pending.
        for (uint32_t start = 0; start < frames;) {
            const auto step = static_cast<uint32_t>(std::min<size_t>(stepFrames, frames - start));
            inputScratch.resize(static_cast<size_t>(step) * inputChannels);
            buffer.copyInterleavedFloat(start, step, inputScratch.data());
            mapChannels(inputScratch.data(), step, out + static_cast<size_t>(start) * outputChannels);
            start += step;
        }
    }
};

std::unique_ptr<SampleRateConverter> SampleRateConverter::make(const AudioFormat& inputFormat,
                                                               const AudioFormat& outputFormat, Quality quality) {
    // Output must be float32, and the channel counts must be equal or one side must be mono, since
    // mapChannels knows no other mapping.
    if (outputFormat.commonFormat() != CommonFormat::float32) return nullptr;
    const uint32_t inChannels = inputFormat.channelCount();
    const uint32_t outChannels = outputFormat.channelCount();
    if (inChannels != outChannels && outChannels != 1 && inChannels != 1) return nullptr;

    auto impl = std::make_unique<Impl>();
    impl->inputChannels = inChannels;
    impl->outputChannels = outChannels;
    if (inputFormat.sampleRate() != outputFormat.sampleRate()) {
        // Both sides are interleaved float32 on one thread, with the very high or high quality
        // recipe.
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t recipe = soxr_quality_spec(quality == Quality::veryHigh ? SOXR_VHQ : SOXR_HQ, 0);
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        soxr_error_t error = nullptr;
        impl->resampler.reset(soxr_create(inputFormat.sampleRate(), outputFormat.sampleRate(), outChannels, &error, &io,
                                          &recipe, &runtime));
        // soxr reports failure through error, and a null handle is refused as well.
        if (error != nullptr || !impl->resampler) return nullptr;
    }
    return std::unique_ptr<SampleRateConverter>(new SampleRateConverter(inputFormat, outputFormat, std::move(impl)));
}

SampleRateConverter::SampleRateConverter(const AudioFormat& inputFormat, const AudioFormat& outputFormat,
                                         std::unique_ptr<Impl> impl)
    : inputFormat_(inputFormat), outputFormat_(outputFormat), impl_(std::move(impl)) {}

SampleRateConverter::~SampleRateConverter() = default;

AudioFormatConverter::OutputStatus SampleRateConverter::convert(PCMBuffer& output, std::exception_ptr& error,
                                                                const InputBlock& input) {
    Impl& state = *impl_;
    // Cleared first, so every error return leaves an empty output.
    output.setFrameLength(0);
    if (!(output.format() == outputFormat_)) {
        error = converterError("Output buffer format " + output.format().description() +
                               " does not match the converter's output format " + outputFormat_.description());
        return OutputStatus::error;
    }
    const uint32_t capacity = output.frameCapacity();
    const size_t channels = state.outputChannels;
    // One channel or interleaved output is written in place; planar output goes through scratch.
    const bool isWrittenInPlace = outputFormat_.isInterleaved() || channels == 1;
    if (!isWrittenInPlace) state.outputScratch.resize(static_cast<size_t>(capacity) * channels);
    float* const outputBase = isWrittenInPlace ? output.floatChannel(0)->data : state.outputScratch.data();
    size_t produced = 0;
    bool isInputDry = false;

    while (produced < capacity && !state.isDrained) {
        // Input is requested only when pending is empty, asking for the room left in the output. A
        // handed-over buffer is queued, and the loop starts again.
        if (state.pendingFrames() == 0 && !state.isInputEnded) {
            InputStatus status = InputStatus::endOfStream;
            const uint32_t wanted = static_cast<uint32_t>(capacity - produced);
            const PCMBuffer* buffer = input(wanted, status);
            if (status == InputStatus::haveData && buffer != nullptr) {
                if (!(buffer->format() == inputFormat_)) {
                    error =
                        converterError("Input buffer format " + buffer->format().description() +
                                       " does not match the converter's input format " + inputFormat_.description());
                    return OutputStatus::error;
                }
                state.takeInput(*buffer);
                continue;
            }
            // noDataNow ends this call with inputRanDry but leaves isInputEnded false and keeps
            // the resampler state, so the next call asks again.
            if (status == InputStatus::noDataNow) {
                isInputDry = true;
                break;
            }
            state.isInputEnded = true;
        }

        float* out = outputBase + produced * channels;
        const size_t room = capacity - produced;
        const float* in = state.pending.data() + state.pendingStart * channels;
        const size_t available = state.pendingFrames();
        // At equal rates, pending frames are copied as they are, as many as fit.
        if (!state.resampler) {
            const size_t count = std::min(room, available);
            std::copy(in, in + count * channels, out);
            state.pendingStart += count;
            produced += count;
            // The stream is drained only when the input has ended and the last pending frame is
            // out. A full output with frames left returns haveData.
            if (state.isInputEnded && state.pendingFrames() == 0) state.isDrained = true;
            continue;
        }
        size_t consumed = 0;
        size_t written = 0;
        // A null input tells the resampler the stream has ended, so it flushes its delay line.
        const bool isFlushing = state.isInputEnded && available == 0;
        // At most stepFrames frames go to soxr per step. consumed and written tell how far pending
        // and the output advance.
        const soxr_error_t failure = soxr_process(state.resampler.get(), isFlushing ? nullptr : in,
                                                  std::min(available, stepFrames), &consumed, out, room, &written);
        if (failure != nullptr) {
            error = converterError(std::string("Sample-rate conversion failed: ") + failure);
            return OutputStatus::error;
        }
        state.pendingStart += consumed;
        produced += written;
        // A flush that leaves room unused has emptied the delay line. A flush that fills the
        // output may hold more, so it repeats on the next call.
        if (isFlushing && written < room) state.isDrained = true;
    }

    if (!isWrittenInPlace) {
        // Splits the interleaved scratch into the output's planes, writing only the produced
        // frames.
        for (uint32_t c = 0; c < channels; ++c) {
            float* plane = output.floatChannelData(c);
            for (size_t f = 0; f < produced; ++f) plane[f] = state.outputScratch[f * channels + c];
        }
    }
    output.setFrameLength(static_cast<uint32_t>(produced));
    if (state.isDrained) return OutputStatus::endOfStream;
    // inputRanDry reports a partial or empty output while the stream continues; haveData means the
    // output was filled.
    return isInputDry ? OutputStatus::inputRanDry : OutputStatus::haveData;
}

}  // namespace platform::audio
