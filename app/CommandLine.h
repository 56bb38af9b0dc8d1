#pragma once

#include <cstddef>
#include <filesystem>
#include <istream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "speech/ASR/Parakeet/ASRResult.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.h"

// The executable's command line: one command word and its arguments. Commands end by throwing
// CommandExit (app/ASR/StdoutSuppressor.h); runCommandLine turns that into the exit code.
namespace morvane {

// Shorter captures are neither transcribed nor recorded: 0.5 s at 16 kHz.
inline constexpr size_t minimumTranscribableSamples = 8000;

inline constexpr std::string_view usageLine =
    "usage: MorvaneMac <run | transcribe [--model v2|v3] <wav> | record <wav> [--mic builtin|headset|noisy]>";

enum class RecordMicMode { builtin, headset };

// Dispatches the arguments (without the program name), reading answers from `input`, and returns
// the exit code: 0 success, 1 failure, 2 wrong usage.
int runCommandLine(const std::vector<std::string>& args, std::istream& input);

// Writes the usage line to standard error and ends with code 2.
[[noreturn]] void usageAndExit();
// Writes the message and a newline to standard error and ends with code 1.
[[noreturn]] void fail(std::string_view message);

struct TranscribeArgs {
    std::filesystem::path path;
    tessaro::AsrModelVersion model = tessaro::AsrModelVersion::v2;
    bool tokensJson = false;
};
TranscribeArgs parseTranscribeArgs(const std::vector<std::string>& args);
[[noreturn]] void transcribeCommand(const TranscribeArgs& args);
// The "ASR_META:" line on standard error.
void emitAsrTokensJson(const tessaro::ASRResult& result);

struct RecordArgs {
    std::filesystem::path path;
    RecordMicMode micMode = RecordMicMode::builtin;
};
RecordArgs parseRecordArgs(const std::vector<std::string>& args);
void recordCommand(const RecordArgs& args, std::istream& input);
void ensureMicrophoneAccess();

}  // namespace morvane
