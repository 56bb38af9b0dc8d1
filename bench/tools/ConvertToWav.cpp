// convert_to_wav IN OUT: the whole-process side of the conversion comparison. Reads IN with the
// package's converter (any file the sound-file library reads, to 16 kHz mono 32-bit float) and
// writes the samples to OUT as a 32-bit float WAV with the sound-file library: the same work as
// `sox IN -e floating-point -b 32 OUT channels 1 rate -v 16000`. Exit code 1 and one line on
// standard error when it fails.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sndfile.h>

#include "speech/Shared/AudioConverter.h"

namespace {

struct SndfileCloser {
    void operator()(SNDFILE* handle) const noexcept { sf_close(handle); }
};

void writeFloatWav(const std::filesystem::path& path, const std::vector<float>& samples, int sampleRate) {
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open(path.c_str(), SFM_WRITE, &info));
    if (!file) throw std::runtime_error("cannot write " + path.string() + ": " + sf_strerror(nullptr));
    // sox writes no peak chunk either, so neither side scans the samples for one.
    sf_command(file.get(), SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    const auto count = static_cast<sf_count_t>(samples.size());
    if (sf_write_float(file.get(), samples.data(), count) != count) {
        throw std::runtime_error("cannot write " + path.string() + ": " + sf_strerror(file.get()));
    }
    if (sf_close(file.release()) != 0) throw std::runtime_error("cannot finish " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: convert_to_wav IN OUT\n", stderr);
        return 2;
    }
    try {
        const tessaro::AudioConverter converter;
        const std::vector<float> samples = converter.resampleAudioFile(argv[1]);
        writeFloatWav(argv[2], samples, static_cast<int>(converter.targetFormat().sampleRate()));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "convert_to_wav: %s\n", error.what());
        return 1;
    }
    return 0;
}
