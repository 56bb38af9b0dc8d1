/*
 * Runs a test as a non-root user in a child process. When the parent is root with the needed
 * capabilities, it first hands the folders to the unprivileged id. It then passes the folder list,
 * one path per line, in an environment variable to a ChildTestProcess and expects that child to
 * pass. Inside the child, foldersOfOrdinaryUserChild reads the list back and switches the process
 * to the owner of the first folder.
 */
#include "tests/support/OrdinaryUserChild.h"

#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/system/Environment.h"
#include "tests/support/ChildTestProcess.h"

namespace tessaro::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* ordinaryUserFoldersVariable = "TESSARO_TEST_ORDINARY_USER_FOLDERS";
constexpr uid_t unprivilegedId = 65534;  // "nobody"

// Whether this process holds the capabilities to give files away and change its user and group.
bool canBecomeAnotherUser() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("CapEff:", 0) != 0) continue;
        // The CapEff value is hexadecimal and starts after the seven-character prefix.
        const uint64_t effective = std::stoull(line.substr(7), nullptr, 16);
        // CAP_CHOWN, CAP_SETGID and CAP_SETUID.
        constexpr uint64_t needed = (uint64_t{1} << 0) | (uint64_t{1} << 6) | (uint64_t{1} << 7);
        // All three bits must be set; when no CapEff line is found, the function returns false
        // below.
        return (effective & needed) == needed;
    }
    return false;
}

void giveToUnprivilegedUser(const fs::path& folder) {
    const auto give = [](const fs::path& path) {
        // lchown changes symbolic links themselves, not their targets.
        if (::lchown(path.c_str(), unprivilegedId, unprivilegedId) != 0) {
            throw std::runtime_error("cannot give " + path.string() + " away: " + std::strerror(errno));
        }
    };
    give(folder);
    // The folder itself is handed over first, then everything beneath it.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) give(entry.path());
}

}  // namespace

std::optional<std::string> runTestAsOrdinaryUser(const std::string& testName, const std::vector<fs::path>& folders,
                                                 const std::map<std::string, std::string>& environment) {
    // Only root changes owners; otherwise the folders keep their owner, and the child switches
    // user only when that owner differs from its own.
    if (::geteuid() == 0) {
        if (!canBecomeAnotherUser()) return "this root may not give files away or change its user id";
        for (const auto& folder : folders) giveToUnprivilegedUser(folder);
    }
    std::string list;
    // Each folder ends with a newline, and the child splits the list on newlines.
    for (const auto& folder : folders) list += folder.string() + "\n";
    std::map<std::string, std::string> childEnvironment = environment;
    childEnvironment[ordinaryUserFoldersVariable] = list;
    ChildTestProcess child(testName, childEnvironment);
    expectChildTestPassed(child);
    return std::nullopt;
}

std::optional<std::vector<fs::path>> foldersOfOrdinaryUserChild() {
    const std::optional<std::string> list = platform::system::environmentValue(ordinaryUserFoldersVariable);
    if (!list) return std::nullopt;
    std::vector<fs::path> folders;
    std::istringstream lines(*list);
    for (std::string line; std::getline(lines, line);) folders.emplace_back(line);
    if (folders.empty()) throw std::runtime_error("no folders handed to the ordinary user's child");
    struct stat owner {};
    if (::stat(folders.front().c_str(), &owner) != 0) {
        throw std::runtime_error("cannot see " + folders.front().string());
    }
    // The first folder's owner decides both the user and the group; the other folders are not
    // checked.
    if (::geteuid() != owner.st_uid) {
        // Supplementary groups are dropped and the group is set before the user, because after
        // setuid the process may no longer change them.
        if (::setgroups(0, nullptr) != 0 || ::setgid(owner.st_gid) != 0 || ::setuid(owner.st_uid) != 0) {
            throw std::runtime_error(std::string("cannot become the folders' owner: ") + std::strerror(errno));
        }
        // A change of user makes the process undumpable, which would keep the leak checker from
        // inspecting it at exit.
        ::prctl(PR_SET_DUMPABLE, 1);
    }
    return folders;
}

}  // namespace tessaro::testing
