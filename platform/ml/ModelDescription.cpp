/*
 * Implements the lookups of a model description, the shape check of multi-array features and the
 * two ways of building a feature description. Lookups scan a list in declared order by exact name
 * and return a pointer into the description's own vector.
 */
#include "platform/ml/ModelDescription.h"

#include <algorithm>

namespace platform::ml {

namespace {

const FeatureDescription* find(const std::vector<FeatureDescription>& features, const std::string& name) {
    auto it = std::find_if(features.begin(), features.end(), [&](const auto& feature) { return feature.name == name; });
    // The pointer refers into the vector, so it lasts only while that vector is unchanged. With
    // duplicate names, the first one declared wins.
    return it == features.end() ? nullptr : &*it;
}

std::vector<std::string> names(const std::vector<FeatureDescription>& features) {
    std::vector<std::string> result;
    result.reserve(features.size());
    for (const auto& feature : features) result.push_back(feature.name);
    return result;
}

}  // namespace

bool MultiArrayConstraint::allowsShape(const std::vector<int64_t>& candidate) const {
    switch (shapeConstraint.kind) {
        case ShapeConstraint::Kind::enumerated: {
            const auto& shapes = shapeConstraint.enumeratedShapes;
            // Rank and sizes must match exactly: with shapes [[1,3],[2,3]], [2,3] passes and [3]
            // fails.
            return std::find(shapes.begin(), shapes.end(), candidate) != shapes.end();
        }
        case ShapeConstraint::Kind::range: {
            const auto& ranges = shapeConstraint.sizeRangeForDimension;
            // A rank mismatch fails at once, so an empty range list admits only the empty shape.
            if (ranges.size() != candidate.size()) return false;
            for (size_t i = 0; i < ranges.size(); ++i) {
                if (candidate[i] < ranges[i].lowerBound) return false;
                // An absent upper bound leaves the dimension open: the range [2, none] takes 2 and
                // 1000 but not 1.
                if (ranges[i].upperBound && candidate[i] > *ranges[i].upperBound) return false;
            }
            return true;
        }
        // A declared [1,3] allows only [1,3]; a declared [] allows any candidate.
        case ShapeConstraint::Kind::unspecified: return shape.empty() || shape == candidate;
    }
    // Reached only for a Kind value outside its three cases.
    return false;
}

FeatureDescription FeatureDescription::multiArray(std::string name, MultiArrayDataType dataType, std::vector<int64_t> shape,
                                                  ShapeConstraint constraint) {
    FeatureDescription feature;
    feature.name = std::move(name);
    feature.type = FeatureType::multiArray;
    feature.multiArrayConstraint = MultiArrayConstraint{std::move(shape), dataType, std::move(constraint)};
    return feature;
}

FeatureDescription FeatureDescription::scalar(std::string name, FeatureType type) {
    FeatureDescription feature;
    feature.name = std::move(name);
    feature.type = type;
    return feature;
}

const FeatureDescription* ModelDescription::input(const std::string& name) const { return find(inputs, name); }
const FeatureDescription* ModelDescription::output(const std::string& name) const { return find(outputs, name); }
std::vector<std::string> ModelDescription::inputNames() const { return names(inputs); }
std::vector<std::string> ModelDescription::outputNames() const { return names(outputs); }

}  // namespace platform::ml
