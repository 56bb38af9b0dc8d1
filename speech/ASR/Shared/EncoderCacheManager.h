#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/FeatureProvider.h"
#include "platform/ml/MultiArray.h"

namespace tessaro {

// The cache tensors of a cache-aware streaming encoder.
namespace EncoderCacheManager {

struct CacheConfig {
    std::vector<int64_t> channelShape;
    std::vector<int64_t> timeShape;
    std::vector<int64_t> lenShape;
};

struct Caches {
    platform::ml::MultiArray channel;  // float32
    platform::ml::MultiArray time;     // float32
    platform::ml::MultiArray len;      // int32
};

struct ExtractedCaches {
    std::optional<platform::ml::MultiArray> channel;
    std::optional<platform::ml::MultiArray> time;
    std::optional<platform::ml::MultiArray> len;
};

// A new zero-filled array; the runtime's ModelError is passed on.
platform::ml::MultiArray createZeroArray(const std::vector<int64_t>& shape, platform::ml::MultiArrayDataType dataType);
// Zero caches made in the order channel, time, len; the first failure is passed on.
Caches createInitialCaches(const CacheConfig& config);
// The multi-array outputs of those names; absent when missing or not a multi-array.
ExtractedCaches extractCachesFromOutput(const platform::ml::FeatureProvider& output, const std::string& channelKey,
                                        const std::string& timeKey, const std::string& lenKey);

}  // namespace EncoderCacheManager

}  // namespace tessaro
