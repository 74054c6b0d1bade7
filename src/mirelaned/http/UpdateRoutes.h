#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

#include "mirelaned/http/RouteTable.h"

namespace mirelane {

class DaemonState;
class PackageVerifier;
class UpdateChecker;

struct UpdateRouteServices {
    DaemonState& state;
    UpdateChecker& checker;
    PackageVerifier& verifier;
    // POST /update/check waits this long for the check before it answers.
    std::chrono::milliseconds checkWait{20'000};
    // The package download's whole time limit.
    std::chrono::milliseconds downloadTimeout{120'000};
    // The daemon's own user (default: the effective one): with root, the
    // callers whose checks may install a release.
    std::optional<uid_t> daemonUID = std::nullopt;
    // The checks other users asked for (registration makes it): each such
    // user starts at most one a minute, so a user who proved nothing causes a
    // check's lines at most once a minute; within the minute the reply is
    // that user's last one's.
    std::shared_ptr<struct UpdateCheckRequests> requests;
    // The packages fetched (registration makes it): one fetched and checked
    // is not fetched again, calls while one is fetched wait for that one,
    // and a user other than root or the daemon's own starts at most one
    // fetch per offered release.
    std::shared_ptr<struct UpdateInstalls> installs;
};

struct UpdateCheckRequests {
    static constexpr std::chrono::seconds kInterval{60};
    struct Last {
        std::chrono::steady_clock::time_point start;
        std::shared_future<std::optional<std::string>> check;
    };
    std::mutex mutex;
    std::map<uid_t, Last> byUser;  // guarded by mutex
};

struct UpdateInstalls {
    // The package in the cache folder that was fetched and checked for an
    // offer (`release`: the offer's fields), as it was when moved there.
    struct Fetched {
        std::string release;
        std::filesystem::path path;
        dev_t device = 0;
        ino_t inode = 0;
        std::int64_t size = 0;
        struct timespec mtime {};
    };
    std::mutex mutex;
    std::optional<Fetched> fetched;  // guarded by mutex
    // The fetch running now and its release.
    std::string runningRelease;
    std::shared_future<HTTPResponse> running;
    // Per user (not root, not the daemon's), the release whose fetch it
    // started last, and that fetch's answer once it failed.
    struct Started {
        std::string release;
        std::optional<HTTPResponse> failure;
    };
    std::map<uid_t, Started> byUser;
};

// POST /update/check and POST /update/install; neither asks for proof.
// Registering first removes the unfinished downloads of the cache folder.
void registerUpdateRoutes(RouteTable& table, const UpdateRouteServices& services);

// A check from root or the daemon's own user may install a newer release;
// any other caller's (a local user's) only offers it, and at most one such
// check starts a minute.
HTTPResponse handleUpdateCheck(const UpdateRouteServices& services, const HTTPRequest& request = {});
HTTPResponse handleUpdateInstall(const UpdateRouteServices& services, const HTTPRequest& request = {});

// /Library/Caches/Mirelane/updates under the root.
std::filesystem::path updateCacheFolder();
// Removes the temporary files of downloads that never finished from the
// cache folder (logged); the number removed.
std::size_t removeUnfinishedUpdateDownloads();

}  // namespace mirelane
