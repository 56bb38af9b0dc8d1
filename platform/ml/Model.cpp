#include "platform/ml/Model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <system_error>

#include "platform/concurrency/CancellationError.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/PlatformError.h"
#include "platform/foundation/TextFormat.h"
#include "platform/ml/ModelBackend.h"
#include "platform/ml/ModelError.h"
#include "platform/ml/ModelManifest.h"
#include "platform/system/SecureRandom.h"
#include "platform/system/UserFolders.h"

namespace platform::ml {

namespace fs = std::filesystem;
using foundation::describeList;

struct Model::Impl {
    std::shared_ptr<const void> temporaryCopy;  // first, so it goes last: after the engine
    fs::path bundlePath;
    ModelConfiguration configuration;
    ModelDescription description;
    std::unique_ptr<ModelEngine> engine;
};

namespace {

[[noreturn]] void fail(ModelError::Kind kind, const std::string& message) { throw ModelError(kind, message); }

std::string describeArray(MultiArrayDataType dataType, const std::vector<int64_t>& shape) {
    return std::string(dataTypeName(dataType)) + " " + describeList(shape);
}

// The checks below build their texts only when they fail: a prediction that passes them
// allocates nothing of its own.
void checkInputs(const fs::path& bundle, const ModelDescription& description, const FeatureProvider& input) {
    for (const auto& feature : description.inputs) {
        const auto what = [&] { return "Input \"" + feature.name + "\" of model " + bundle.string(); };
        const auto value = input.featureValue(feature.name);
        if (!value) {
            if (feature.isOptional) continue;
            fail(ModelError::Kind::invalidInput, what() + " is required but was not given");
        }
        if (value->type() != feature.type) {
            fail(ModelError::Kind::invalidInput, what() + " must be " + featureTypeName(feature.type) + ", not " +
                                                     featureTypeName(value->type()));
        }
        if (!feature.multiArrayConstraint) continue;
        const MultiArray* array = value->multiArrayPointer();
        const auto& constraint = *feature.multiArrayConstraint;
        if (array->dataType() != constraint.dataType || !constraint.allowsShape(array->shape())) {
            fail(ModelError::Kind::invalidInput, what() + " does not take a " +
                                                     describeArray(array->dataType(), array->shape()) +
                                                     " array (declared " +
                                                     describeArray(constraint.dataType, constraint.shape) + ")");
        }
    }
}

void checkBackings(const fs::path& bundle, const ModelDescription& description, const ModelEngine& engine,
                   const PredictionOptions& options) {
    if (options.outputBackings.empty()) return;
    if (!engine.supportsOutputBackings()) {
        fail(ModelError::Kind::invalidOutputBacking, "Model " + bundle.string() + " does not accept output backings");
    }
    for (const auto& [name, array] : options.outputBackings) {
        const auto what = [&, &name = name] { return "Output backing \"" + name + "\" of model " + bundle.string(); };
        const auto* output = description.output(name);
        if (!output) fail(ModelError::Kind::invalidOutputBacking, what() + " names no output of the model");
        if (!output->multiArrayConstraint) {
            fail(ModelError::Kind::invalidOutputBacking, what() + " backs an output that is not a multi-array");
        }
        const auto& constraint = *output->multiArrayConstraint;
        if (array.dataType() != constraint.dataType || !constraint.allowsShape(array.shape())) {
            fail(ModelError::Kind::invalidOutputBacking, what() + " is a " +
                                                             describeArray(array.dataType(), array.shape()) +
                                                             " array, the output is " +
                                                             describeArray(constraint.dataType, constraint.shape));
        }
    }
}

using Entries = std::vector<DictionaryFeatureProvider::Entry>;

Entries::iterator findEntry(Entries& entries, Entries::iterator from, const std::string& name) {
    return std::find_if(from, entries.end(), [&](const auto& entry) { return entry.first == name; });
}

// Fills the backings from what the engine produced, and orders the outputs as declared, in place:
// an output the engine wrote into its backing is handed over as it is.
DictionaryFeatureProvider finishOutputs(const fs::path& bundle, const ModelDescription& description,
                                        const PredictionOptions& options, DictionaryFeatureProvider produced) {
    Entries entries = std::move(produced).takeEntries();
    // Every backed output is checked before any backing is written, so a refusal writes nothing.
    bool needsCopy = false;
    for (const auto& [name, backing] : options.outputBackings) {
        const auto entry = findEntry(entries, entries.begin(), name);
        if (entry == entries.end()) continue;
        const MultiArray* array = entry->second.multiArrayPointer();
        if (!array || array->shape() != backing.shape() || array->dataType() != backing.dataType()) {
            fail(ModelError::Kind::invalidOutputBacking, "Model " + bundle.string() + " produced output \"" + name +
                                                             "\" in a form that does not fit its backing");
        }
        needsCopy = needsCopy || !array->isSameObject(backing);
    }
    for (const auto& [name, backing] : options.outputBackings) {
        if (!needsCopy) break;
        const auto entry = findEntry(entries, entries.begin(), name);
        if (entry == entries.end() || entry->second.multiArrayPointer()->isSameObject(backing)) continue;
        copyElements(*entry->second.multiArrayPointer(), backing);
        entry->second = backing;
    }
    // Declared outputs first, in declared order; the others keep their order after them.
    auto next = entries.begin();
    for (const auto& output : description.outputs) {
        if (next == entries.end()) break;
        const auto entry = next->first == output.name ? next : findEntry(entries, next + 1, output.name);
        if (entry == entries.end()) continue;
        std::rotate(next, entry, entry + 1);
        ++next;
    }
    return DictionaryFeatureProvider(std::move(entries));
}

// The folder a path names, spelt without "." components or trailing separators, which do not
// change it: "X.mlpackage/." is "X.mlpackage", so its stem and the place beside it are the
// folder's own. ".." stays, as it may lead elsewhere through a link.
fs::path folderNamedBy(const fs::path& path) {
    if (path.empty()) return path;  // names no folder, not the current one
    fs::path folder;
    for (const fs::path& component : path) {
        if (!component.empty() && component != ".") folder /= component;
    }
    return folder.empty() ? fs::path(".") : folder;
}

fs::path folderHolding(const fs::path& item) { return item.has_parent_path() ? item.parent_path() : fs::path("."); }

// A folder as the file system knows it, whatever path names it: a link, "..", a bind mount or
// another mount of the same folder all give the same one.
struct FolderIdentity {
    dev_t device;
    ino_t inode;
    bool operator==(const FolderIdentity&) const = default;
};

FolderIdentity identityOf(const struct stat& status) { return {status.st_dev, status.st_ino}; }

[[noreturn]] void failInside(const fs::path& source, const fs::path& destination) {
    fail(ModelError::Kind::compilationFailed,
         "Cannot compile " + source.string() + ": its bundle " + destination.string() + " would lie inside it");
}

[[noreturn]] void failUnsure(const fs::path& source, const fs::path& destination, int error) {
    fail(ModelError::Kind::compilationFailed, "Cannot compile " + source.string() + ": cannot tell whether " +
                                                  destination.string() + " would lie inside it: " +
                                                  std::generic_category().message(error));
}

// Opens a folder to walk from, without reading it, and tells which it is: -1 and errno on failure.
int openFolder(int at, const char* path, struct stat& status) {
    const int fd = ::openat(at, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fstat(fd, &status) == 0) return fd;
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
}

// Whatever the spelling, nothing a compilation makes lies inside its source: copying the source
// would copy the copy too, again and again. `folder`, which may not exist yet, is where
// `destination` is made. The folders from the nearest one of `folder` that exists up to the root
// are compared with the source by identity, each reached through ".." of the one below: this needs
// no absolute path, nor the right to search above the working folder. A folder the process may not
// search ends the walk: the copy could not pass through it to the bundle either.
void refuseDestinationInside(const fs::path& source, FolderIdentity sourceIdentity, const fs::path& folder,
                             const fs::path& destination) {
    struct stat status {};
    fs::path existing = folder;
    int fd = -1;
    while ((fd = openFolder(AT_FDCWD, existing.c_str(), status)) < 0) {
        const int error = errno;
        const fs::path above = folderHolding(existing);
        // Only a missing folder is made: whatever else keeps it from being opened keeps it from being made.
        if (error != ENOENT || above == existing) failUnsure(source, destination, error);
        existing = above;
    }
    for (;;) {
        if (identityOf(status) == sourceIdentity) {
            ::close(fd);
            failInside(source, destination);
        }
        struct stat parentStatus {};
        const int parent = openFolder(fd, "..", parentStatus);
        const int error = errno;
        ::close(fd);
        if (parent < 0) {
            if (error == EACCES) return;
            failUnsure(source, destination, error);
        }
        if (identityOf(parentStatus) == identityOf(status)) {
            ::close(parent);  // the root, which is its own parent
            return;
        }
        fd = parent;
        status = parentStatus;
    }
}

void copyTree(const fs::path& source, const fs::path& destination) {
    struct stat copy {};
    if (::stat(destination.c_str(), &copy) != 0) {
        throw fs::filesystem_error("stat", destination, std::error_code(errno, std::generic_category()));
    }
    // A bundle is data: plain files and folders only; a link could point anywhere.
    for (auto it = fs::recursive_directory_iterator(source); it != fs::recursive_directory_iterator(); ++it) {
        const auto relative = it->path().lexically_relative(source);
        const auto status = it->symlink_status();
        if (fs::is_directory(status)) {
            // The copy itself, which a mount can put inside the source where no path shows it.
            struct stat folder {};
            if (::lstat(it->path().c_str(), &folder) != 0) {
                throw fs::filesystem_error("stat", it->path(), std::error_code(errno, std::generic_category()));
            }
            if (identityOf(folder) == identityOf(copy)) failInside(source, destination);
            fs::create_directory(destination / relative);
        } else if (fs::is_regular_file(status)) {
            fs::copy_file(it->path(), destination / relative);
        } else {
            fail(ModelError::Kind::compilationFailed,
                 "Cannot compile " + source.string() + ": " + relative.string() + " is neither a file nor a folder");
        }
    }
}

void syncBundleItem(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (!synced) throw fs::filesystem_error("fsync", path, std::error_code(error, std::generic_category()));
}

// A bundle that stays is on disk before its name is, so a crash never leaves a named bundle with
// missing contents.
void syncBundleTree(const fs::path& folder) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        syncBundleItem(entry.path(), entry.is_directory() ? O_DIRECTORY : 0);
    }
    syncBundleItem(folder, O_DIRECTORY);
}

// The copy, with the marker that makes it a compiled bundle.
void fillCompiledBundle(const fs::path& source, const fs::path& destination) {
    copyTree(source, destination);
    if (!fs::exists(destination / kCompiledModelMarkerFileName)) {
        std::ofstream marker(destination / kCompiledModelMarkerFileName, std::ios::binary);
        marker << "compiled model bundle\n";
        if (!marker.flush()) {
            throw fs::filesystem_error("write", destination / kCompiledModelMarkerFileName,
                                       std::make_error_code(std::errc::io_error));
        }
    }
}

bool isCompiledBundle(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error) && fs::is_regular_file(path / kCompiledModelMarkerFileName, error);
}

bool bundlePathIsTaken(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// Removes the private copy once nothing holds it.
struct TemporaryBundleFolder {
    explicit TemporaryBundleFolder(fs::path path) : folder(std::move(path)) {}
    TemporaryBundleFolder(const TemporaryBundleFolder&) = delete;
    TemporaryBundleFolder& operator=(const TemporaryBundleFolder&) = delete;
    ~TemporaryBundleFolder() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    fs::path folder;
};

std::mutex& compilationHookMutex() {
    static std::mutex mutex;
    return mutex;
}

Model::CompilationHook& compilationHook() {
    static Model::CompilationHook hook;
    return hook;
}

void runCompilationHook(const fs::path& bundle) {
    Model::CompilationHook hook;
    {
        std::lock_guard lock(compilationHookMutex());
        hook = compilationHook();
    }
    if (hook) hook(bundle);
}

// Compiles into a hidden folder beside `target` and renames it there without replacing anything.
// Gives the bundle at `target`, whoever made it, or nothing when the folder cannot take one.
// Failures of the source itself are thrown.
std::optional<fs::path> compileBeside(const fs::path& source, const fs::path& target) {
    // Hidden, and a name nobody else makes: the other compilations stage beside it.
    const fs::path staged = foundation::temporarySiblingPath(target);
    if (::mkdir(staged.c_str(), 0777) != 0) return std::nullopt;
    std::error_code ignored;
    try {
        fillCompiledBundle(source, staged);
        syncBundleTree(staged);
    } catch (const ModelError&) {
        fs::remove_all(staged, ignored);
        throw;
    } catch (const std::exception&) {
        fs::remove_all(staged, ignored);  // a full or failing disk: the temporary folder may do
        return std::nullopt;
    }
    runCompilationHook(target);
    const bool isRenamed = ::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0;
    const int renameError = errno;
    if (isRenamed) {
        try {
            foundation::detail::syncFolderHolding(target, target);
        } catch (const foundation::PlatformException&) {
            // The bundle is whole and in place; only its name may not survive a crash.
        }
        return target;
    }
    fs::remove_all(staged, ignored);
    // Another compilation got there first: its bundle appeared whole.
    if ((renameError == EEXIST || renameError == ENOTEMPTY) && isCompiledBundle(target)) return target;
    return std::nullopt;
}

}  // namespace

Model Model::load(const fs::path& bundlePath, const ModelConfiguration& configuration) {
    return loadBundle(bundlePath, configuration, nullptr);
}

Model Model::load(const CompiledModel& compiled, const ModelConfiguration& configuration) {
    return loadBundle(compiled.bundlePath_, configuration, compiled.temporaryCopy_);
}

Model Model::loadBundle(const fs::path& bundlePath, const ModelConfiguration& configuration,
                        std::shared_ptr<const void> temporaryCopy) {
    const fs::path bundle = folderNamedBy(bundlePath);
    std::error_code error;
    if (!fs::is_directory(bundle, error)) {
        fail(ModelError::Kind::invalidBundle, "Model bundle " + bundle.string() + " does not exist or is not a folder");
    }
    if (!fs::is_regular_file(bundle / kCompiledModelMarkerFileName, error)) {
        fail(ModelError::Kind::invalidBundle,
             "Model bundle " + bundle.string() + " is not compiled: it has no " + kCompiledModelMarkerFileName);
    }
    ModelManifest manifest = readModelManifest(bundle);
    const auto backend = ModelBackendRegistry::shared().backend(manifest.backend);
    if (!backend) {
        fail(ModelError::Kind::unknownBackend,
             "Model bundle " + bundle.string() + " needs the backend \"" + manifest.backend + "\", which is not registered");
    }
    auto impl = std::make_shared<Impl>();
    impl->temporaryCopy = std::move(temporaryCopy);
    impl->bundlePath = bundle;
    impl->configuration = configuration;
    impl->description = std::move(manifest.description);
    try {
        impl->engine = backend->load(ModelLoadRequest{bundle, impl->description, manifest.parameters, configuration});
    } catch (const ModelError&) {
        throw;
    } catch (const concurrency::CancellationError&) {
        throw;  // a cancelled load is no broken bundle: callers must not heal it by deleting
    } catch (const std::exception& failure) {
        fail(ModelError::Kind::loadFailed, "Model bundle " + bundle.string() + " failed to load: " + failure.what());
    }
    if (!impl->engine) fail(ModelError::Kind::loadFailed, "Model bundle " + bundle.string() + " failed to load");
    return Model(std::move(impl));
}

CompiledModel Model::compileModel(const fs::path& sourcePath) {
    const fs::path source = folderNamedBy(sourcePath);
    std::error_code error;
    if (!fs::is_directory(source, error)) {
        fail(ModelError::Kind::compilationFailed, "Cannot compile " + source.string() + ": it is not a folder");
    }
    const fs::path target = source.parent_path() / (source.stem().string() + ".mlmodelc");
    // A package compiled before needs nothing of the package.
    if (target != source && isCompiledBundle(target)) return CompiledModel(target, nullptr);
    try {
        readModelManifest(source);
    } catch (const ModelError& failure) {
        fail(ModelError::Kind::compilationFailed, "Cannot compile " + source.string() + ": " + failure.what());
    }
    if (target == source && isCompiledBundle(source)) return CompiledModel(source, nullptr);
    struct stat sourceStatus {};
    if (::stat(source.c_str(), &sourceStatus) != 0) {
        fail(ModelError::Kind::compilationFailed,
             "Cannot compile " + source.string() + ": " + std::generic_category().message(errno));
    }
    const FolderIdentity sourceIdentity = identityOf(sourceStatus);
    if (target != source) {
        refuseDestinationInside(source, sourceIdentity, folderHolding(target), target);
        if (!bundlePathIsTaken(target)) {
            if (auto bundle = compileBeside(source, target)) return CompiledModel(std::move(*bundle), nullptr);
        }
    }
    const fs::path folder = system::temporaryDirectory();
    const fs::path destination =
        folder / (source.stem().string() + "-" + system::makeUuidString() + ".mlmodelc");
    refuseDestinationInside(source, sourceIdentity, folder, destination);
    try {
        fs::create_directories(folder);
        fs::create_directory(destination);
    } catch (const std::exception& failure) {
        fail(ModelError::Kind::compilationFailed, "Cannot compile " + source.string() + ": " + failure.what());
    }
    auto temporaryCopy = std::make_shared<const TemporaryBundleFolder>(destination);
    try {
        fillCompiledBundle(source, destination);
    } catch (const ModelError&) {
        throw;
    } catch (const std::exception& failure) {
        fail(ModelError::Kind::compilationFailed, "Cannot compile " + source.string() + ": " + failure.what());
    }
    return CompiledModel(destination, std::move(temporaryCopy));
}

void Model::setCompilationHookForTesting(CompilationHook hook) {
    std::lock_guard lock(compilationHookMutex());
    compilationHook() = std::move(hook);
}

const ModelDescription& Model::modelDescription() const { return impl_->description; }
const ModelConfiguration& Model::configuration() const { return impl_->configuration; }
const fs::path& Model::bundlePath() const { return impl_->bundlePath; }

DictionaryFeatureProvider Model::run(const FeatureProvider& input, ModelEngineState* state,
                                     const PredictionOptions& options) const {
    const auto& bundle = impl_->bundlePath;
    checkInputs(bundle, impl_->description, input);
    checkBackings(bundle, impl_->description, *impl_->engine, options);
    DictionaryFeatureProvider produced;
    try {
        produced = impl_->engine->predict(input, options, state);
    } catch (const ModelError&) {
        throw;
    } catch (const concurrency::CancellationError&) {
        throw;
    } catch (const std::exception& failure) {
        fail(ModelError::Kind::predictionFailed, "Prediction of model " + bundle.string() + " failed: " + failure.what());
    }
    return finishOutputs(bundle, impl_->description, options, std::move(produced));
}

DictionaryFeatureProvider Model::prediction(const FeatureProvider& input, const PredictionOptions& options) const {
    return run(input, nullptr, options);
}

DictionaryFeatureProvider Model::prediction(const FeatureProvider& input, ModelState& state,
                                            const PredictionOptions& options) const {
    if (state.owner_ != impl_ || !state.engineState_) {
        fail(ModelError::Kind::predictionFailed,
             "Model " + impl_->bundlePath.string() + " was given a state made by another model");
    }
    return run(input, state.engineState_.get(), options);
}

std::vector<DictionaryFeatureProvider> Model::predictions(const ArrayBatchProvider& batch,
                                                          const PredictionOptions& options) const {
    std::vector<DictionaryFeatureProvider> results;
    results.reserve(static_cast<size_t>(batch.count()));
    for (int64_t i = 0; i < batch.count(); ++i) results.push_back(run(batch.features(i), nullptr, options));
    return results;
}

ModelState Model::makeState() const {
    auto engineState = impl_->engine->makeState();
    if (!engineState) fail(ModelError::Kind::predictionFailed, "Model " + impl_->bundlePath.string() + " keeps no state");
    ModelState state;
    state.owner_ = impl_;
    state.engineState_ = std::move(engineState);
    return state;
}

}  // namespace platform::ml
