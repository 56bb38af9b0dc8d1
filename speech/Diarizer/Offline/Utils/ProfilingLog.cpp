/*
 * Sends one profiling line through the logger's raw writer and, if that write throws, reports the
 * failure as a warning under the given category.
 */
#include "speech/Diarizer/Offline/Utils/ProfilingLog.h"

#include <exception>

#include "speech/Shared/AppLogger.h"

namespace tessaro {

void emitOfflineProfileLog(const std::string& category, const std::string& message) {
    try {
        AppLogger::writeRawLine("[Profiling] " + message + "\n");
    } catch (const std::exception& error) {
        AppLogger(category).warning(std::string("Failed to write profiling log: ") + error.what());
    }
}

}  // namespace tessaro
