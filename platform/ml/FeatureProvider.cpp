/*
 * Implements named-feature providers. The dictionary keeps its pairs in a vector and searches it
 * linearly, and the batch holds shared, non-null providers by index. Lookups either copy a value
 * (featureValue) or point into the vector (multiArrayPointer), so anything that changes the vector
 * can invalidate those pointers.
 */
#include "platform/ml/FeatureProvider.h"

#include <algorithm>
#include <stdexcept>

#include "platform/ml/ModelError.h"

namespace platform::ml {

// Works for any provider because it goes through the virtual featureValue, but it copies the whole
// value first. An absent name and a value that is not an array both give nothing.
std::optional<MultiArray> FeatureProvider::multiArray(const std::string& name) const {
    const auto value = featureValue(name);
    if (!value) return std::nullopt;
    return value->multiArrayValue();
}

DictionaryFeatureProvider::DictionaryFeatureProvider(std::vector<Entry> features) {
    for (auto it = features.begin(); it != features.end(); ++it) {
        const auto& name = it->first;
        // Compares each name only with the ones before it, so ["a", "b", "a"] throws at the third
        // entry. The list is moved in only after every name passes.
        if (std::any_of(features.begin(), it, [&](const Entry& earlier) { return earlier.first == name; })) {
            throw ModelError(ModelError::Kind::invalidInput, "Feature \"" + name + "\" is given twice");
        }
    }
    features_ = std::move(features);
}

std::vector<std::string> DictionaryFeatureProvider::featureNames() const {
    std::vector<std::string> names;
    names.reserve(features_.size());
    for (const auto& entry : features_) names.push_back(entry.first);
    return names;
}

const FeatureValue* DictionaryFeatureProvider::find(const std::string& name) const {
    // Returns the first match. The constructor and set keep names unique, so the first match is
    // the only one.
    auto it = std::find_if(features_.begin(), features_.end(), [&](const Entry& entry) { return entry.first == name; });
    return it == features_.end() ? nullptr : &it->second;
}

std::optional<FeatureValue> DictionaryFeatureProvider::featureValue(const std::string& name) const {
    const FeatureValue* value = find(name);
    if (value == nullptr) return std::nullopt;
    return *value;
}

const MultiArray* DictionaryFeatureProvider::multiArrayPointer(const std::string& name) const {
    const FeatureValue* value = find(name);
    return value == nullptr ? nullptr : value->multiArrayPointer();
}

void DictionaryFeatureProvider::set(const std::string& name, FeatureValue value) {
    auto it = std::find_if(features_.begin(), features_.end(), [&](const Entry& entry) { return entry.first == name; });
    if (it != features_.end()) {
        it->second = std::move(value);
    } else {
        // Appending keeps the order of existing entries. A reallocation here invalidates pointers
        // from find and multiArrayPointer.
        features_.emplace_back(name, std::move(value));
    }
}

ArrayBatchProvider::ArrayBatchProvider(std::vector<std::shared_ptr<const FeatureProvider>> providers)
    : providers_(std::move(providers)) {
    for (const auto& provider : providers_) {
        // Null providers are refused here, so features can dereference without checking.
        if (!provider) throw std::invalid_argument("A batch cannot hold an empty provider");
    }
}

const FeatureProvider& ArrayBatchProvider::features(int64_t index) const {
    // The index is signed, so a negative index is caught as well as one past the end.
    if (index < 0 || index >= count()) {
        throw std::out_of_range("Batch index " + std::to_string(index) + " is outside a batch of " + std::to_string(count()));
    }
    return *providers_[static_cast<size_t>(index)];
}

}  // namespace platform::ml
