/*
 * Returns one shared default-constructed config, built on the first call.
 */
#include "speech/Diarizer/DiarizerConfig.h"

namespace tessaro {

const DiarizerConfig& DiarizerConfig::defaultConfig() {
    static const DiarizerConfig config;
    return config;
}

}  // namespace tessaro
