#include "mirelaned/http/UpdateRoutes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/identity/CryptoPrimitives.h"
#include "MirelanePlatform/PackageVerifier.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "mirelaned/core/DaemonState.h"
#include "MirelanePlatform/base/HTTPClient.h"
#include "mirelaned/core/HexString.h"
#include "mirelaned/protections/PackageDownload.h"
#include "mirelaned/protections/UpdateChecker.h"

namespace mirelane {

namespace {

const SystemLogger& apiLog() {
    static const SystemLogger log("local.mirelane.daemon", "api");
    return log;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

HTTPResponse downloadFailed(const std::string& text) {
    apiLog().error("update download failed: " + text);
    // JSON-escaped: the text can quote the manifest's own values.
    return HTTPResponse::error(500, "download failed: " + text);
}

}  // namespace

std::filesystem::path updateCacheFolder() { return Paths::under("/Library/Caches/Mirelane/updates"); }

namespace {

bool fromTheProduct(const UpdateRouteServices& services, const HTTPRequest& request) {
    const uid_t daemonUID = services.daemonUID.value_or(::geteuid());
    return request.peer && (request.peer->uid == 0 || request.peer->uid == daemonUID);
}

}  // namespace

HTTPResponse handleUpdateCheck(const UpdateRouteServices& services, const HTTPRequest& request) {
    // The route needs no proof: only the product's own callers start an install.
    const bool product = fromTheProduct(services, request);
    std::shared_future<std::optional<std::string>> check;
    if (services.requests && request.peer && !product) {
        UpdateCheckRequests& requests = *services.requests;
        std::lock_guard lock(requests.mutex);
        const auto now = std::chrono::steady_clock::now();
        // Each user's own: one user's check never answers another's.
        auto& last = requests.byUser[request.peer->uid];
        if (!last.check.valid() || now - last.start >= UpdateCheckRequests::kInterval) {
            last = {now, services.checker.startCheck(false)};
        }
        check = last.check;
    } else {
        check = services.checker.startCheck(product);
    }
    // A slow check goes on in the background and the reply shows the state
    // as it is now. A check that failed is no news that this is the latest
    // version: the reply says why it could not be made.
    if (check.wait_for(services.checkWait) == std::future_status::ready) {
        if (const std::optional<std::string> failure = check.get()) {
            apiLog().error("update check failed: " + *failure);
            return HTTPResponse::error(502, "Couldn't check for updates: " + *failure);
        }
    }
    auto body = daemonReplyJSONEncoder().encode(services.state.statusSnapshot());
    return {200, body ? *body : std::string("{}")};
}

namespace {

std::optional<UpdateInstalls::Fetched> fileAt(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    UpdateInstalls::Fetched file;
    file.path = path;
    file.device = st.st_dev;
    file.inode = st.st_ino;
    file.size = st.st_size;
    file.mtime = st.st_mtim;
    return file;
}

bool sameFile(const UpdateInstalls::Fetched& a, const UpdateInstalls::Fetched& b) {
    return a.path == b.path && a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

HTTPResponse installed(const std::filesystem::path& package, std::int64_t size) {
    nlohmann::json reply = {{"success", true}, {"path", package.string()}, {"sizeBytes", size}};
    return {200, reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

// Fetches and checks the offer's package into `package`.
HTTPResponse fetchPackage(const UpdateRouteServices& services, const AvailableUpdate& update,
                          const std::filesystem::path& folder, const std::filesystem::path& package) {
    // The download goes to a private temporary file beside the package and
    // is removed on every failure, so no partial package is ever left. Its
    // digest is taken while it streams to disk and the signature is checked
    // from the file in pieces: a package is never held in memory.
    auto download = PackageDownload::fetch(update.url, folder, services.downloadTimeout);
    if (!download) return downloadFailed(download.error().description);
    const std::string got = joinedHexString(download->sha256());
    if (got != lower(update.sha256)) {
        return downloadFailed("sha256 mismatch (expected " + update.sha256 + ", got " + got + ")");
    }
    if (auto verified = services.verifier.verify(download->path(), update.signature); !verified) {
        return downloadFailed("package signature rejected: " + verified.error());
    }
    if (const auto refused = UpdateChecker::installRefusal(services.verifier, download->path())) {
        apiLog().error("update install refused: " + *refused);
        return HTTPResponse::error(409, "update refused: " + *refused);
    }
    if (auto moved = download->moveTo(package); !moved) return downloadFailed(moved.error());

    const auto size = static_cast<std::int64_t>(download->size());
    apiLog().info("update PKG downloaded to " + package.string() + " (" + std::to_string(size) + " bytes)");
    return installed(package, size);
}

}  // namespace

HTTPResponse handleUpdateInstall(const UpdateRouteServices& services, const HTTPRequest& request) {
    const auto update = services.state.read([](const DaemonState::Fields& f) { return f.availableUpdate; });
    if (!update) return {409, R"({"error":"no update available"})"};
    if (!UpdateChecker::isAllowedURL(update->url)) return {500, R"({"error":"manifest URL invalid"})"};
    if (!isSafeNamePiece(update->version) || !isSafeNamePiece(update->build)) {
        return downloadFailed("invalid version or build in the manifest");
    }
    const auto folder = updateCacheFolder();
    (void)files::makeDirectories(folder);
    const auto package = folder / ("Mirelane-" + update->version + "-" + update->build + ".pkg");
    if (!isDirectlyInside(folder, package)) return downloadFailed("package path outside the update cache");
    // The self-install's rule: a package installed before is not offered
    // again, nor any while the list of those cannot be read.
    if (const auto refused = UpdateChecker::installRefusal(update->sha256)) {
        apiLog().error("update install refused: " + *refused);
        return HTTPResponse::error(409, "update refused: " + *refused);
    }

    if (!services.installs) return fetchPackage(services, *update, folder, package);

    // The offer as a whole: a new manifest (another package, URL or
    // signature) is another release.
    const std::string release = update->sha256 + "\n" + update->url + "\n" + update->signature.value_or("") + "\n" +
                                update->version + "\n" + update->build;
    UpdateInstalls& installs = *services.installs;
    const bool product = fromTheProduct(services, request);
    const uid_t uid = request.peer ? request.peer->uid : static_cast<uid_t>(-1);
    std::shared_future<HTTPResponse> running;
    std::promise<HTTPResponse> mine;
    {
        std::unique_lock lock(installs.mutex);
        // Fetched and checked before, and still as it was left: answered
        // again, nothing fetched or read.
        if (installs.fetched && installs.fetched->release == release && installs.fetched->path == package) {
            const auto now = fileAt(package);
            if (now && sameFile(*now, *installs.fetched)) return installed(package, now->size);
            installs.fetched.reset();
        }
        if (installs.running.valid() && installs.runningRelease == release) {
            running = installs.running;
        } else if (!product && installs.byUser.contains(uid) && installs.byUser[uid].release == release) {
            // This user's fetch of this release has been made: its answer
            // stands until another release is offered.
            const auto& failure = installs.byUser[uid].failure;
            if (failure) return *failure;
            return HTTPResponse::error(409, "this release was fetched at your request already");
        } else {
            if (!product) installs.byUser[uid] = {release, std::nullopt};
            installs.runningRelease = release;
            installs.running = mine.get_future().share();
        }
    }
    // Another call fetches this release now: its answer is this one's too.
    if (running.valid()) return running.get();

    HTTPResponse reply = fetchPackage(services, *update, folder, package);
    {
        std::lock_guard lock(installs.mutex);
        if (reply.status == 200) {
            installs.fetched = fileAt(package);
            if (installs.fetched) installs.fetched->release = release;
        } else if (!product) {
            if (auto it = installs.byUser.find(uid); it != installs.byUser.end() && it->second.release == release)
                it->second.failure = reply;
        }
        installs.running = {};
        installs.runningRelease.clear();
    }
    mine.set_value(reply);
    return reply;
}

std::size_t removeUnfinishedUpdateDownloads() {
    const std::size_t removed = PackageDownload::removeLeftovers(updateCacheFolder());
    if (removed > 0) apiLog().info("removed " + std::to_string(removed) + " unfinished update download(s)");
    return removed;
}

void registerUpdateRoutes(RouteTable& table, const UpdateRouteServices& services) {
    // A download cut off with the daemon left its temporary file.
    removeUnfinishedUpdateDownloads();
    UpdateRouteServices s = services;
    if (!s.requests) s.requests = std::make_shared<UpdateCheckRequests>();
    if (!s.installs) s.installs = std::make_shared<UpdateInstalls>();
    // Its answer is all a check is for: the poll runs the same check.
    table.add("POST", "/update/check", AdminProof::none, [s](const HTTPRequest& request) { return handleUpdateCheck(s, request); },
              std::nullopt, RouteKind::answerOnly);
    table.add("POST", "/update/install", AdminProof::none,
              [s](const HTTPRequest& request) { return handleUpdateInstall(s, request); });
}

}  // namespace mirelane
