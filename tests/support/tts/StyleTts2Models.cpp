#include "tests/support/tts/StyleTts2Models.h"

#include "speech/Repo.h"
#include "tests/support/ml/ModelBundleBuilder.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/parakeet/ParakeetRepository.h"

namespace tessaro::testing::tts {

namespace fs = std::filesystem;

const std::vector<std::string>& styleTts2DefaultBundles() {
    static const std::vector<std::string> names{
        "text_encoder_fp16.mlmodelc",      "bert_fp16.mlmodelc",
        "ref_encoder_fp16.mlmodelc",       "fused_diffusion_sampler_fp16.mlmodelc",
        "duration_predictor_fp16.mlmodelc", "fused_f0n_har_source.mlmodelc",
        "decoder_pre_fp16.mlmodelc",       "decoder_upsample_fp16.mlmodelc",
    };
    return names;
}

const std::vector<std::string>& styleTts2BucketBundles() {
    static const std::vector<std::string> names{
        "bert_fp16_t64.mlmodelc",  "fused_diffusion_sampler_fp16_t64.mlmodelc",
        "bert_fp16_t128.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc",
        "bert_fp16_t256.mlmodelc", "fused_diffusion_sampler_fp16_t256.mlmodelc",
    };
    return names;
}

void writeStyleTts2Bundles(const fs::path& folder, const std::vector<std::string>& names,
                           const StyleTts2BundleOptions& options) {
    SyntheticBackend::install();
    for (const auto& name : names) {
        SyntheticModelDefinition definition{"scripted", {}};
        if (const auto kind = options.kinds.find(name); kind != options.kinds.end()) definition.kind = kind->second;
        if (const auto failure = options.failingLoads.find(name); failure != options.failingLoads.end()) {
            definition.parameters["failLoad"] = failure->second;
        }
        writeSyntheticBundle(folder, name, definition);
    }
}

FakeRepository& publishStyleTts2Repository(FakeRepositoryService& service, const fs::path& staging,
                                           std::vector<std::string> names, const StyleTts2BundleOptions& options) {
    if (names.empty()) {
        names = styleTts2DefaultBundles();
        names.insert(names.end(), styleTts2BucketBundles().begin(), styleTts2BucketBundles().end());
    }
    const fs::path folder = staging / "styletts2-repository";
    fs::remove_all(folder);
    writeStyleTts2Bundles(folder, names, options);
    const Repo repo = Repo::styletts2;
    FakeRepository& repository = service.repository(repo.remotePath());
    parakeet::addFolderToRepository(repository, folder, *repo.subPath());
    repository.publish();
    return repository;
}

}  // namespace tessaro::testing::tts
