/*
 * Builds and reads back the three cache tensors of a streaming encoder. createInitialCaches makes
 * zero-filled channel and time caches in float32 and a length cache in int32 from the configured
 * shapes. extractCachesFromOutput looks up all three in a model's output features under the
 * caller's key names.
 */
#include "speech/ASR/Shared/EncoderCacheManager.h"

namespace tessaro::EncoderCacheManager {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

MultiArray createZeroArray(const std::vector<int64_t>& shape, MultiArrayDataType dataType) {
    MultiArray array(shape, dataType);
    array.fill(0);
    return array;
}

Caches createInitialCaches(const CacheConfig& config) {
    MultiArray channel = createZeroArray(config.channelShape, MultiArrayDataType::float32);
    MultiArray time = createZeroArray(config.timeShape, MultiArrayDataType::float32);
    MultiArray len = createZeroArray(config.lenShape, MultiArrayDataType::int32);
    return {std::move(channel), std::move(time), std::move(len)};
}

ExtractedCaches extractCachesFromOutput(const platform::ml::FeatureProvider& output, const std::string& channelKey,
                                        const std::string& timeKey, const std::string& lenKey) {
    return {output.multiArray(channelKey), output.multiArray(timeKey), output.multiArray(lenKey)};
}

}  // namespace tessaro::EncoderCacheManager
