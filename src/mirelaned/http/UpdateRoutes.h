#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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
    // The checks other users asked for (registration makes it): at most one
    // starts a minute, so a user who proved nothing causes a check's lines
    // at most once a minute; within the minute the reply is the last one's.
    std::shared_ptr<struct UpdateCheckRequests> requests;
};

struct UpdateCheckRequests {
    static constexpr std::chrono::seconds kInterval{60};
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> lastStart;
    std::shared_future<std::optional<std::string>> last;
};

// POST /update/check and POST /update/install; neither asks for proof.
// Registering first removes the unfinished downloads of the cache folder.
void registerUpdateRoutes(RouteTable& table, const UpdateRouteServices& services);

// A check from root or the daemon's own user may install a newer release;
// any other caller's (a local user's) only offers it, and at most one such
// check starts a minute.
HTTPResponse handleUpdateCheck(const UpdateRouteServices& services, const HTTPRequest& request = {});
HTTPResponse handleUpdateInstall(const UpdateRouteServices& services);

// /Library/Caches/Mirelane/updates under the root.
std::filesystem::path updateCacheFolder();
// Removes the temporary files of downloads that never finished from the
// cache folder (logged); the number removed.
std::size_t removeUnfinishedUpdateDownloads();

}  // namespace mirelane
