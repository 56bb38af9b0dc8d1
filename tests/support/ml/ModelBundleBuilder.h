#pragma once

#include <filesystem>
#include <string>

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

// Writes folder/bundleName (for example "Decoder.mlmodelc"), replacing what was there, and
// returns its path. Folders are created as needed; the backend is not installed by this call.
std::filesystem::path writeSyntheticBundle(const std::filesystem::path& folder, const std::string& bundleName,
                                           const SyntheticModelDefinition& definition, const BundleLayout& layout = {});

// Writes a model package folder (for example "Decoder.mlpackage") that Model::compileModel turns
// into a bundle.
std::filesystem::path writeSyntheticPackage(const std::filesystem::path& folder, const std::string& packageName,
                                            const SyntheticModelDefinition& definition);

}  // namespace tessaro::testing
