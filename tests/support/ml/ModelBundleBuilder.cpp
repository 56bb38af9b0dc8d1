/*
 * Writes synthetic model folders to disk for tests. Each folder is wiped and recreated, then may
 * get a JSON manifest and a compiled-marker file, as the layout asks; the manifest holds the
 * backend name, the description and the kind's parameters with "kind" added. Bundles and packages
 * go through the same writer and differ only in whether the marker is written.
 */
#include "tests/support/ml/ModelBundleBuilder.h"

#include <utility>

#include "platform/ml/ModelManifest.h"
#include "tests/support/Files.h"

namespace tessaro::testing {

namespace fs = std::filesystem;

namespace {

// Removing the path first keeps files from an earlier bundle of the same name from surviving: a
// bundle rewritten with hasManifest=false ends up with no manifest at all.
fs::path writeFolder(const fs::path& path, const SyntheticModelDefinition& definition, const BundleLayout& layout) {
    fs::remove_all(path);
    fs::create_directories(path);
    if (layout.hasManifest) {
        platform::ml::ModelManifest manifest{layout.backend, definition.description, definition.parameters};
        // The kind is written after the parameters are copied, so it overrides any "kind" key they
        // carry; loading reads this key to pick the engine factory.
        manifest.parameters["kind"] = definition.kind;
        writeFileContents(path / platform::ml::kModelManifestFileName,
                  platform::foundation::writeJson(platform::ml::encodeModelManifest(manifest), true));
    }
    // Only the file's presence matters to the layout; its text is arbitrary.
    if (layout.hasCompiledMarker) writeFileContents(path / platform::ml::kCompiledModelMarkerFileName, "synthetic");
    return path;
}

}  // namespace

platform::ml::FeatureDescription anyShapeArray(const std::string& name, platform::ml::MultiArrayDataType dataType) {
    return platform::ml::FeatureDescription::multiArray(name, dataType, {});
}

platform::ml::ModelDescription modelDescription(std::vector<platform::ml::FeatureDescription> inputs,
                                                std::vector<platform::ml::FeatureDescription> outputs) {
    platform::ml::ModelDescription description;
    description.inputs = std::move(inputs);
    description.outputs = std::move(outputs);
    return description;
}

platform::foundation::Json withBundleParameters(platform::foundation::Json parameters,
                                                const std::map<std::string, platform::foundation::Json>& bundleParameters,
                                                const std::string& fileName) {
    // Top-level keys of the extra object replace those of the same name, so {"failCall": 2}
    // replaces an existing failCall.
    if (const auto extra = bundleParameters.find(fileName); extra != bundleParameters.end()) {
        parameters.update(extra->second);
    }
    return parameters;
}

fs::path writeSyntheticBundle(const fs::path& folder, const std::string& bundleName, const SyntheticModelDefinition& definition,
                              const BundleLayout& layout) {
    return writeFolder(folder / bundleName, definition, layout);
}

fs::path writeSyntheticPackage(const fs::path& folder, const std::string& packageName, const SyntheticModelDefinition& definition) {
    BundleLayout layout;
    // A package keeps the manifest and the default backend but has no compiled marker.
    layout.hasCompiledMarker = false;
    return writeFolder(folder / packageName, definition, layout);
}

}  // namespace tessaro::testing
