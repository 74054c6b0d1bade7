#include "mirelaned/core/DaemonFolders.h"

#include <sys/stat.h>
#include <unistd.h>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"

namespace mirelane {

std::vector<DaemonFolder> daemonFolders() {
    return {{Paths::runDir(), 0755}, {Paths::appSupport(), 0755}, {Paths::dbDir(), 0700}, {Paths::systemLogs(), 0755}};
}

namespace {

// The way to the folder, checked whole (no link followed that another user
// could have put there) before anything on it is made or changed.
std::expected<void, std::string> checkWay(const std::filesystem::path& folder) {
    if (auto way = files::checkWayToFolder(folder, Paths::root()); !way)
        return std::unexpected("cannot make " + folder.string() + " the daemon's own: " + way.error().message());
    return {};
}

}  // namespace

std::expected<void, std::string> secureDaemonFolder(const std::filesystem::path& folder, mode_t mode) {
    if (auto way = checkWay(folder); !way) return way;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        if (auto made = files::makeDirectories(folder, mode); !made)
            return std::unexpected("cannot create " + folder.string() + ": " + made.error().message());
    }
    if (auto secured = files::secureFolder(folder, mode, Paths::root()); !secured)
        return std::unexpected("cannot make " + folder.string() + " the daemon's own: " + secured.error().message());
    return {};
}

std::expected<void, std::string> secureDaemonFolders(std::int64_t nowUnixSeconds,
                                                     const std::function<void(const std::string&)>& setAside) {
    const uid_t self = ::geteuid();
    // Every way first: a bad one leaves the others as they were too.
    for (const auto& [folder, mode] : daemonFolders())
        if (auto way = checkWay(folder); !way) return way;
    for (const auto& [folder, mode] : daemonFolders()) {
        if (auto secured = secureDaemonFolder(folder, mode); !secured) return secured;
        // Put there while the folder was open to others: not the daemon's,
        // whatever its name says. Kept for inspection under another name.
        std::error_code ec;
        std::vector<std::filesystem::path> foreign;
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) != 0) continue;
            const bool ours = st.st_uid == 0 || st.st_uid == self;
            if (!ours && name.find(".bad-") == std::string::npos) foreign.push_back(it->path());
        }
        for (const auto& entry : foreign) {
            auto moved = files::moveAside(entry, nowUnixSeconds);
            if (setAside)
                setAside(moved ? "set aside " + entry.string() + " (another user's) as " + moved->filename().string()
                               : "could not set aside " + entry.string() + ": " + moved.error().message());
        }
    }
    return {};
}

}  // namespace mirelane
