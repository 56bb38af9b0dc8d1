#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/foundation/Json.h"
#include "platform/ml/ModelDescription.h"

namespace tessaro::testing {

// What a synthetic model bundle declares: its kind, its description, and the kind's parameters
// (with the failure-injection options of SyntheticBackend).
struct SyntheticModelDefinition {
    std::string kind;
    platform::ml::ModelDescription description;
    platform::foundation::Json parameters = platform::foundation::Json::object();
};

// How a bundle folder is laid out, to make broken ones.
struct BundleLayout {
    bool hasCompiledMarker = true;  // "coremldata.bin"
    bool hasManifest = true;        // "model.json"
    std::string backend = "synthetic";
};

// A multi-array feature of any shape.
platform::ml::FeatureDescription anyShapeArray(const std::string& name,
                                               platform::ml::MultiArrayDataType dataType = platform::ml::MultiArrayDataType::float32);
platform::ml::ModelDescription modelDescription(std::vector<platform::ml::FeatureDescription> inputs,
                                                std::vector<platform::ml::FeatureDescription> outputs);
// The parameters with the extra ones given for the bundle file name merged in (failure injection,
// recording); unchanged when none are given for it.
platform::foundation::Json withBundleParameters(platform::foundation::Json parameters,
                                                const std::map<std::string, platform::foundation::Json>& bundleParameters,
                                                const std::string& fileName);

// Writes folder/bundleName (for example "Decoder.mlmodelc"), replacing what was there, and
// returns its path. Folders are created as needed; the backend is not installed by this call.
std::filesystem::path writeSyntheticBundle(const std::filesystem::path& folder, const std::string& bundleName,
                                           const SyntheticModelDefinition& definition, const BundleLayout& layout = {});

// Writes a model package folder (for example "Decoder.mlpackage") that Model::compileModel turns
// into a bundle.
std::filesystem::path writeSyntheticPackage(const std::filesystem::path& folder, const std::string& packageName,
                                            const SyntheticModelDefinition& definition);

}  // namespace tessaro::testing
