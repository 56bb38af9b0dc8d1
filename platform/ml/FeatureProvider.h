#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ml/FeatureValue.h"

namespace platform::ml {

// What a model reads its inputs from, and what a prediction returns: named feature values.
// Implementations the runtime is given must allow concurrent reads.
class FeatureProvider {
public:
    virtual ~FeatureProvider() = default;
    virtual std::vector<std::string> featureNames() const = 0;
    // The value of the named feature, or nothing when the provider has none by that name.
    virtual std::optional<FeatureValue> featureValue(const std::string& name) const = 0;
    // The named feature's array (a shared handle), or nothing when it is absent or not an array.
    std::optional<MultiArray> multiArray(const std::string& name) const;
};

// A provider over a fixed list of named values, kept in the order given (a prediction's result
// lists the model's outputs in declared order).
class DictionaryFeatureProvider final : public FeatureProvider {
public:
    using Entry = std::pair<std::string, FeatureValue>;

    DictionaryFeatureProvider() = default;
    // Keeps the list itself (no copy when it is moved in); throws ModelError when a name occurs twice.
    explicit DictionaryFeatureProvider(std::vector<Entry> features);
    DictionaryFeatureProvider(std::initializer_list<Entry> features)
        : DictionaryFeatureProvider(std::vector<Entry>(features)) {}

    std::vector<std::string> featureNames() const override;
    std::optional<FeatureValue> featureValue(const std::string& name) const override;
    // The named array without copying its handle (for hot loops); null when it is absent or not an
    // array. Valid until the provider changes.
    const MultiArray* multiArrayPointer(const std::string& name) const;

    const std::vector<Entry>& entries() const { return features_; }
    // Hands the list over without copying it; the provider is left empty.
    std::vector<Entry> takeEntries() && { return std::move(features_); }
    // Adds a value, or replaces the value of a name already present (keeping its place).
    void set(const std::string& name, FeatureValue value);

private:
    // The named entry's value, or null.
    const FeatureValue* find(const std::string& name) const;

    std::vector<Entry> features_;
};

// A batch: a list of providers in order.
class ArrayBatchProvider {
public:
    ArrayBatchProvider() = default;
    explicit ArrayBatchProvider(std::vector<std::shared_ptr<const FeatureProvider>> providers);

    // A batch of providers held by value (each is moved into shared ownership).
    template <typename Provider>
    static ArrayBatchProvider of(std::vector<Provider> providers) {
        std::vector<std::shared_ptr<const FeatureProvider>> shared;
        shared.reserve(providers.size());
        for (auto& provider : providers) shared.push_back(std::make_shared<Provider>(std::move(provider)));
        return ArrayBatchProvider(std::move(shared));
    }

    int64_t count() const { return static_cast<int64_t>(providers_.size()); }
    // Throws std::out_of_range for an index outside the batch.
    const FeatureProvider& features(int64_t index) const;

private:
    std::vector<std::shared_ptr<const FeatureProvider>> providers_;
};

}  // namespace platform::ml
