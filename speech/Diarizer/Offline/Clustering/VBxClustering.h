#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/system/Signposter.h"
#include "speech/Diarizer/Offline/Clustering/SpeakerCountConstraints.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerConfig.h"
#include "speech/Diarizer/Offline/Core/VBxOutput.h"
#include "speech/Diarizer/Offline/Extraction/PLDATransform.h"
#include "speech/Shared/AppLogger.h"

namespace tessaro {

// Refines first clusters by VBx: variational Bayes over a mixture of speaker models in the PLDA
// feature space, with the transform's psi as per-dimension variances. When the speaker count lands
// outside the caller's bounds, the clusters are redone by k-means into the bound. A value; calls
// work only on their own arrays.
class VBxClustering {
public:
    VBxClustering(OfflineDiarizerConfig config, PLDATransform pldaTransform, AppLogger logger,
                  platform::system::Signposter signposter);

    // rhoFeatures: one row of D values per embedding; initialClusters: at most one label per row,
    // used directly as columns (0 ... S-1). Never fails: an empty input gives the empty result, and
    // a run that cannot be prepared keeps the warm-start responsibilities with uniform priors.
    VBxOutput refine(const std::vector<std::vector<double>>& rhoFeatures,
                     const std::vector<int64_t>& initialClusters) const;

    // refine(), then, when constraints are given and the cluster count lies outside them, k-means
    // of trainingEmbeddings (row i is the embedding of feature row i) into the nearer bound.
    VBxOutput refineWithConstraints(const std::vector<std::vector<double>>& rhoFeatures,
                                    const std::vector<std::vector<double>>& trainingEmbeddings,
                                    const std::vector<int64_t>& initialClusters,
                                    const std::optional<SpeakerCountConstraints>& constraints) const;

private:
    struct VBxRun {
        std::vector<double> gamma;  // T × S, row-major
        std::vector<double> pi;     // S
        std::vector<double> elbos;  // one per iteration run
    };

    // Throws ASRError::processingFailed when a size does not fit the matrix library's indices.
    static VBxRun runVBx(const std::vector<double>& features, int64_t frameCount, int64_t dimension,
                         const std::vector<double>& phi, std::vector<double> initialGamma, int64_t speakerCount,
                         int64_t maxIterations, double epsilon, double Fa, double Fb, double initSmoothing);
    static std::vector<std::vector<double>> reshapeGamma(const std::vector<double>& gamma, int64_t frameCount,
                                                         int64_t speakerCount);

    OfflineDiarizerConfig config_;
    PLDATransform pldaTransform_;
    AppLogger logger_;
    platform::system::Signposter signposter_;
};

}  // namespace tessaro
