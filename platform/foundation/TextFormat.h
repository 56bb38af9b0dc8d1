#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Locale-free text of numbers and lists, as messages and summaries print them.
namespace platform::foundation {

// Shortest text that reads back to the same value, with at least one decimal ("16000.0",
// "1.0000625"), "inf", "-inf" and "nan"; exponent form ("1e-05", "1.5e+16") below 1e-4 and from
// 2^53 (2^24 for a float) upward.
std::string describe(double value);
std::string describe(float value);

// printf-style formatting that always uses the C locale ("%.3f", "%.1f%%").
std::string formatC(const char* format, ...) __attribute__((format(printf, 1, 2)));

// List notation of messages: [1, 640] and ["a", "b"].
std::string describeList(const std::vector<int>& values);
std::string describeList(const std::vector<int64_t>& values);
std::string describeList(const std::vector<size_t>& values);
std::string describeList(const std::vector<std::string>& values);

// A quoted, escaped text as a list element prints it: "a\"b", "line\n", "\u{1B}".
std::string describeQuoted(const std::string& text);

// Byte count in 1024-based units: "Zero KB", "1 byte", "512 bytes", "16 KB", "1.5 MB", "16 GB".
std::string formatByteCount(uint64_t bytes);

}  // namespace platform::foundation
