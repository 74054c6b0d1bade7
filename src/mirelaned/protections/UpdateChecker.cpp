#include "mirelaned/protections/UpdateChecker.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "MirelaneApple/coding/RecordCodingDetail.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelanePlatform/base/BuildInfo.h"
#include "MirelanePlatform/base/Dispatch.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "mirelaned/channel/ReportSender.h"
#include "mirelaned/core/DaemonState.h"
#include "MirelanePlatform/base/HTTPClient.h"
#include "mirelaned/core/OpLog.h"
#include "MirelanePlatform/base/ServerURL.h"
#include "mirelaned/protections/SysextVersions.h"
#include "MirelaneApple/identity/CryptoPrimitives.h"
#include "MirelanePlatform/PackageVerifier.h"
#include "MirelanePlatform/ServiceManager.h"
#include "mirelaned/core/HexString.h"
#include "MirelanePlatform/HardwareInfo.h"
#include "mirelaned/protections/PackageDownload.h"
#include <cstdio>

MIRELANE_RECORD_CODING(UpdateChecker::AlertThrottle,
    field("build", &UpdateChecker::AlertThrottle::build),
    field("at", &UpdateChecker::AlertThrottle::at));

namespace mirelane {

namespace {

const SystemLogger& logger() {
    static const SystemLogger log("local.mirelane.daemon", "update");
    return log;
}

// A manifest is a small JSON object.
constexpr std::size_t kMaxManifestBytes = 1u << 20;

// The first `count` characters (code points) of a text.
std::string cutChars(std::string_view text, int count) {
    std::size_t i = 0;
    for (int n = 0; i < text.size() && n < count; ++n) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return std::string(text.substr(0, i));
}

std::string cut12(std::string_view text) { return cutChars(text, 12); }

// A map as log lines write one: ["key": "value", ...], or [:] when empty.
std::string mapText(const std::map<std::string, std::string>& map, bool cut) {
    if (map.empty()) return "[:]";
    std::string out = "[";
    for (const auto& [key, value] : map)
        out += (out.size() > 1 ? ", " : "") + ("\"" + key + "\": \"" + (cut ? cut12(value) : value) + "\"");
    return out + "]";
}

std::string mapText(const std::map<std::string, std::int64_t>& map) {
    if (map.empty()) return "[:]";
    std::string out = "[";
    for (const auto& [key, value] : map) out += (out.size() > 1 ? ", " : "") + ("\"" + key + "\": " + std::to_string(value));
    return out + "]";
}

// Small: two members.
constexpr std::uint64_t kMaxThrottleBytes = 64 * 1024;

// Releases are few; the oldest digests go first past this many.
constexpr std::size_t kMaxInstalledDigests = 512;
// Twice what the list takes with CR LF ends: anything larger is not ours.
constexpr std::uint64_t kMaxInstalledDigestsBytes = 2 * kMaxInstalledDigests * 66;
// Installs handed over and not yet confirmed: the oldest go past this many.
constexpr std::size_t kMaxPendingInstalls = 16;
constexpr std::uint64_t kMaxPendingInstallsBytes = 64 * 1024;

// Deletes the installer packages (of this platform's kind, `suffix`) of the
// folder other than `keep`.
void removeOtherPackages(const std::filesystem::path& folder, const std::string& suffix,
                         const std::filesystem::path& keep) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with("Mirelane-") || !name.ends_with(suffix) || it->path() == keep) continue;
        if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
        ::unlink(it->path().c_str());
    }
}

}  // namespace

UpdateChecker::UpdateChecker(DaemonState& state, Options options)
    : state_(state),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : Clock::system()),
      sleepClock_(options_.sleepClock ? *options_.sleepClock : SleepClock::system()),
      alertQueue_(std::make_unique<SerialQueue>("local.mirelane.daemon.update.alert")) {}

UpdateChecker::~UpdateChecker() {
    pollTimer_.reset();
    pollQueue_.reset();
    {
        std::lock_guard lock(checksMutex_);
        if (check_.valid()) check_.wait();
        if (localCheck_.valid()) localCheck_.wait();
    }
    waitForInstalls();
    {
        std::lock_guard lock(pendingAlertLock_);
        if (pendingAlertWorkItem_) pendingAlertWorkItem_->cancel();
    }
    alertQueue_->sync([] {});  // an alert already firing finishes first
    waitForAlertReports();
}

void UpdateChecker::diag(std::string_view text) const {
    diagLog(options_.opLog ? *options_.opLog : OpLog::shared(), text);
}

SysextVersions* UpdateChecker::versions() const {
    return options_.versions ? options_.versions : SysextVersions::processWide();
}

std::string UpdateChecker::manifestURLFromSetting() {
    const char* env = std::getenv("MIRELANE_MANIFEST_URL");
    return env && *env ? std::string(env) : defaultManifestURL();
}

std::string UpdateChecker::defaultManifestURL() { return "https://mirelane.app/downloads/latest.json"; }

bool UpdateChecker::isAllowedURL(const std::string& text) { return checkServerURL(text) == ServerURLCheck::ok; }

std::optional<int> UpdateChecker::compareDottedVersions(std::string_view a, std::string_view b) {
    return SysextVersions::compareDottedVersions(a, b);
}

void UpdateChecker::start(std::chrono::seconds pollInterval) {
    // A download cut off with the daemon (a SIGTERM) left its temporary file.
    if (const std::size_t removed = PackageDownload::removeLeftovers(updatesFolder()); removed > 0)
        diag("selfupdate: removed " + std::to_string(removed) + " unfinished download(s)");
    {
        // The release installed before this start may be the one pending.
        std::lock_guard serial(evaluateMutex_);
        settlePendingInstalls();
    }
    startCheck();
    pollQueue_ = std::make_unique<SerialQueue>("local.mirelane.daemon.update.poll");
    pollTimer_ = Timer::every(*pollQueue_, pollInterval, pollInterval, [this] { startCheck(); });
    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "%f", static_cast<double>(pollInterval.count()));
    logger().info(std::string("UpdateChecker started, polling every ") + seconds + "s");
}

std::optional<std::string> UpdateChecker::checkForUpdates(bool mayInstall) {
    if (!isAllowedURL(options_.manifestURL)) {
        logger().error("manifest fetch failed: the manifest URL must be https");
        return "the update manifest's address is not https";
    }
    HTTPClient::Request call;
    call.url = options_.manifestURL;
    // The manifest is always fetched afresh.
    call.headers = {{"Cache-Control", "no-cache"}};
    call.connectTimeout = options_.fetchTimeout;
    call.totalTimeout = options_.fetchTimeout;
    call.maxBodyBytes = kMaxManifestBytes;
    // The product's web host may move the manifest, within https.
    call.followHTTPSRedirects = true;
    auto reply = HTTPClient::send(call);
    std::optional<std::string> failure;
    if (!reply) {
        logger().error("manifest fetch failed: " + reply.error().description);
        failure = reply.error().description;
    } else if (reply->status != 200) {
        logger().error("manifest fetch returned non-200");
        return "the update server answered " + std::to_string(reply->status);  // no profile sync either
    } else if (auto manifest = plainJSONDecoder().decode<AvailableUpdate>(reply->body); !manifest) {
        logger().error("manifest fetch failed: " + manifest.error().text());
        failure = "the update manifest could not be read: " + manifest.error().text();
    } else if (!isSafeNamePiece(manifest->version) || !isSafeNamePiece(manifest->build)) {
        // Both name the package file: a manifest that could steer the path
        // is treated as one that does not decode.
        logger().error("manifest fetch failed: invalid version or build");
        failure = "the update manifest could not be read: invalid version or build";
    } else {
        evaluateManifest(*manifest, mayInstall);
    }
    syncProfile();
    return failure;
}

std::optional<std::string> UpdateChecker::readHardwareUUID() const {
    if (!options_.hardware) return std::nullopt;
    auto uuid = options_.hardware->hardwareUUID();
    if (!uuid) return std::nullopt;
    // It becomes part of a URL: only the 8-4-4-4-12 hexadecimal form.
    static constexpr std::size_t kDashes[] = {8, 13, 18, 23};
    if (uuid->size() != 36) return std::nullopt;
    for (std::size_t i = 0; i < uuid->size(); ++i) {
        const char c = (*uuid)[i];
        const bool dash = std::find(std::begin(kDashes), std::end(kDashes), i) != std::end(kDashes);
        if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    return uuid;
}

void UpdateChecker::syncProfile() {
    if (!options_.enrollment || options_.enrollment() != true) return;
    const auto uuid = readHardwareUUID();
    if (!uuid) {
        diag("syncProfile: could not read hardware UUID — skipping");
        return;
    }
    const std::string url = options_.profileSyncBaseURL + "/api/v1/mdm/sync-profile/" + *uuid;
    if (!isAllowedURL(url)) return;
    HTTPClient::Request call;
    call.method = "POST";
    call.url = url;
    call.connectTimeout = options_.profileSyncTimeout;
    call.totalTimeout = options_.profileSyncTimeout;
    auto reply = HTTPClient::send(call);
    if (!reply) {
        diag("syncProfile: request failed: " + reply.error().description);
        return;
    }
    const std::string& body = reply->body;
    if (reply->status != 200) {
        diag("syncProfile: server " + std::to_string(reply->status) + ": " + cutChars(body, 160));
        return;
    }
    if (body.find("\"pushed\"") != std::string::npos)
        diag("syncProfile: server pushed updated MDM profile — " + cutChars(body, 160));
}

void UpdateChecker::evaluateManifest(const AvailableUpdate& manifest, bool mayInstall) {
    // Overlapping checks of one build start one install: the guard is read
    // and written by one evaluation at a time.
    std::lock_guard serial(evaluateMutex_);
    settlePendingInstalls();
    if (state_.read([](const DaemonState::Fields& f) { return f.uninstallRequested; })) {
        diag("update: skipped — uninstall in progress");
        return;
    }
    // Whether or not the release is newer: an app updated earlier may still
    // wait for its extensions to be approved.
    evaluateSysextApproval(manifest);
    auto order = compareDottedVersions(manifest.version, build::kVersion);
    if (!order || *order == 0) order = compareDottedVersions(manifest.build, build::kBuildNumber);
    const bool newer = order && *order > 0;
    if (!newer) {
        writeInstallAttempt(std::nullopt);
        // The running release is the newest: every install is over, and no
        // package is kept (a running self-install finishes with its own).
        if (options_.services) {
            std::lock_guard lock(installsMutex_);
            if (!install_.valid() || install_.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
                removeOtherPackages(updatesFolder(), options_.services->packageSuffix(), {});
        }
        const bool cleared = state_.update([](DaemonState::Fields& f) {
            const bool had = f.availableUpdate.has_value();
            f.availableUpdate.reset();
            return had;
        });
        if (cleared) logger().info("update no longer applicable, clearing");
        return;
    }
    state_.update([&](DaemonState::Fields& f) { f.availableUpdate = manifest; });
    const std::string running = runningPackageVersion();
    logger().info("update available: " + manifest.version + "+" + manifest.build + " > running " + running);
    // A local user's check offers the release; the daemon's own checks install it.
    if (!mayInstall) return;
    diag("update: newer build " + manifest.version + "+" + manifest.build + " (running " + running +
         ") — self-installing");
    if (readInstallAttempt() == manifest.build) {
        diag("update: skipped — already attempted install for build " + manifest.build + " (loop guard)");
        return;
    }
    std::lock_guard lock(installsMutex_);
    // One download at a time, whatever the server's build numbers: a newer
    // build offered meanwhile is taken up by a later check.
    if (install_.valid() && install_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        diag("update: skipped — a self-install is already running");
        return;
    }
    // Written before the install starts: a later check of this build never
    // starts a second one, even when this one fails.
    writeInstallAttempt(manifest.build);
    install_ = std::async(std::launch::async, [this, manifest] { downloadAndInstall(manifest); }).share();
}

void UpdateChecker::waitForInstalls() {
    std::shared_future<void> running;
    {
        std::lock_guard lock(installsMutex_);
        running = install_;
    }
    if (running.valid()) running.wait();
}

void UpdateChecker::downloadAndInstall(const AvailableUpdate& manifest) {
    const std::string& build = manifest.build;
    if (!options_.verifier || !options_.services) {
        diag("selfupdate: error — no package verifier or installer on this system");
        return;
    }
    const auto folder = updatesFolder();
    if (auto made = files::makeDirectories(folder, 0700); !made) {
        diag("selfupdate: error — " + made.error().message());
        return;
    }
    const auto package = folder / ("Mirelane-" + build + options_.services->packageSuffix());
    if (!isSafeNamePiece(build) || !isDirectlyInside(folder, package)) {
        diag("selfupdate: error — package path outside the Updates folder");
        return;
    }
    if (!isAllowedURL(manifest.url)) {
        diag("selfupdate: bad manifest url");
        return;
    }
    std::string expected = manifest.sha256;
    for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The signature covers the package, not its version: bytes installed
    // before (the running release or an older one) under a new build number
    // are not installed again.
    if (const auto refused = installRefusal(expected)) {
        if (refused->starts_with("the list"))
            diag("selfupdate: " + *refused + " — refusing build " + build);
        else
            diag("selfupdate: package " + cut12(expected) + " was installed before — refusing build " + build);
        return;
    }
    // Handed over and not installed yet (the job failed, or no installed
    // version reaches the package's): handed over all the same. Served again
    // under a new build number it would be installed again at every check.
    const auto pending = readPendingInstalls();
    if (std::any_of(pending.begin(), pending.end(), [&](const PendingInstall& p) { return p.digest == expected; })) {
        diag("selfupdate: package " + cut12(expected) +
             " was handed to the installer before and is not installed yet — refusing build " + build);
        return;
    }
    // Older packages are not kept: their installs are over or abandoned.
    removeOtherPackages(folder, options_.services->packageSuffix(), package);
    // The download stays a private temporary file, removed on every
    // failure, until the digest and the verifier have accepted it.
    auto download = PackageDownload::fetch(manifest.url, folder, options_.downloadTimeout);
    if (!download) {
        if (download.error().kind == PackageDownload::Failure::Kind::status) diag("selfupdate: pkg download non-200");
        else diag("selfupdate: error — " + download.error().description);
        return;
    }
    // Taken while the package streamed to disk: a package is never held in memory.
    const std::string got = joinedHexString(download->sha256());
    if (got != expected) {
        diag("selfupdate: sha256 MISMATCH manifest=" + cut12(manifest.sha256) + " got=" + cut12(got) + " — aborting");
        return;
    }
    if (auto verified = options_.verifier->verify(download->path(), manifest.signature); !verified) {
        diag("selfupdate: pkg signing identity not Mirelane Developer ID — aborting: " + verified.error());
        return;
    }
    if (const auto refused = installRefusal(*options_.verifier, download->path())) {
        diag("selfupdate: " + *refused + " — refusing build " + build);
        return;
    }
    const auto version = options_.verifier->packageVersion(download->path());
    if (version && std::any_of(pending.begin(), pending.end(),
                               [&](const PendingInstall& p) { return p.version == *version; })) {
        diag("selfupdate: the package's own version " + *version +
             " was handed to the installer before and is not installed yet — refusing build " + build);
        return;
    }
    if (auto moved = download->moveTo(package); !moved) {
        diag("selfupdate: error — " + moved.error());
        return;
    }
    ServiceManager& services = *options_.services;
    services.removeJob(kSelfUpdateLabel);
    const auto command = services.installerCommand(package.string());
    std::expected<void, std::string> submitted =
        command ? services.submitOneShot(kSelfUpdateLabel, *command)
                : std::expected<void, std::string>(std::unexpected(std::string("no installer on this system")));
    if (submitted) {
        // Handed over is not installed: the job may fail (a held lock, a
        // package manager error). The digest counts as installed once an
        // installed version has reached the package's.
        if (version) rememberPendingInstall(got, *version);
        diag("selfupdate: installer submitted to launchd for build " + build);
    } else {
        logger().error("self-install job not submitted: " + submitted.error());
        diag("selfupdate: launchctl submit FAILED for build " + build);
    }
}

std::filesystem::path UpdateChecker::installAttemptPath() { return Paths::appSupport() / "update-install-attempt.txt"; }

std::filesystem::path UpdateChecker::updatesFolder() { return Paths::appSupport() / "Updates"; }

std::optional<std::string> UpdateChecker::readInstallAttempt() {
    auto text = files::readFile(installAttemptPath(), 4096);
    if (!text) return std::nullopt;
    std::string_view v = *text;
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    if (v.empty()) return std::nullopt;
    return std::string(v);
}

void UpdateChecker::writeInstallAttempt(const std::optional<std::string>& build) {
    if (!build) {
        std::error_code ec;
        std::filesystem::remove(installAttemptPath(), ec);
        return;
    }
    if (!files::makeDirectories(Paths::appSupport())) return;
    (void)files::writeFileAtomically(installAttemptPath(), *build, 0644);
}

std::shared_future<std::optional<std::string>> UpdateChecker::startCheck(bool mayInstall) {
    std::lock_guard lock(checksMutex_);
    const auto running = [](const std::shared_future<std::optional<std::string>>& check) {
        return check.valid() && check.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    };
    // Any caller joins the daemon's own check; the daemon's own never joins
    // a local user's (it runs beside it, the evaluations taking turns).
    if (running(check_)) return check_;
    if (!mayInstall) {
        if (running(localCheck_)) return localCheck_;
        localCheck_ = std::async(std::launch::async, [this] { return checkForUpdates(false); }).share();
        return localCheck_;
    }
    check_ = std::async(std::launch::async, [this] { return checkForUpdates(true); }).share();
    return check_;
}

std::optional<std::string> UpdateChecker::installRefusal(const std::string& sha256) {
    std::string digest = sha256;
    for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto installed = readInstalledDigests();
    if (!installed) return "the list of installed packages cannot be read";
    if (std::find(installed->begin(), installed->end(), digest) != installed->end())
        return "this package was installed before";
    return std::nullopt;
}

std::string UpdateChecker::runningPackageVersion() {
    return std::string(build::kVersion) + "+" + build::kBuildNumber;
}

std::optional<std::string> UpdateChecker::installRefusal(PackageVerifier& verifier,
                                                         const std::filesystem::path& verifiedPackage) {
    const auto version = verifier.packageVersion(verifiedPackage);
    if (!version) return "the package's own version cannot be read (" + version.error() + ")";
    const std::string running = runningPackageVersion();
    const auto later = verifier.isLaterVersion(*version, running);
    if (!later) return "the package's own version " + *version + " cannot be compared with the running " + running;
    if (!*later) return "the package's own version " + *version + " is not newer than the running " + running;
    return std::nullopt;
}

void UpdateChecker::rememberInstalledDigest(const std::string& digest) {
    // An unreadable list is started afresh with this digest: nothing is
    // installed while it is unreadable, so it holds what came after.
    auto digests = readInstalledDigests().value_or(std::vector<std::string>{});
    std::erase(digests, digest);
    digests.push_back(digest);
    if (digests.size() > kMaxInstalledDigests)
        digests.erase(digests.begin(), digests.end() - static_cast<std::ptrdiff_t>(kMaxInstalledDigests));
    std::string text;
    for (const auto& d : digests) text += d + "\n";
    if (!files::makeDirectories(Paths::appSupport())) return;
    (void)files::writeFileAtomically(installedDigestsPath(), text, 0644);
}

std::filesystem::path UpdateChecker::pendingInstallsPath() { return Paths::appSupport() / "update-pending-installs.txt"; }

std::vector<UpdateChecker::PendingInstall> UpdateChecker::readPendingInstalls() {
    std::vector<PendingInstall> out;
    const auto text = files::readFile(pendingInstallsPath(), kMaxPendingInstallsBytes);
    if (!text) return out;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.size() < 66 || line[64] != ' ') continue;
        out.push_back({std::string(line.substr(0, 64)), std::string(line.substr(65))});
    }
    return out;
}

void UpdateChecker::writePendingInstalls(const std::vector<PendingInstall>& pending) {
    if (pending.empty()) {
        std::error_code ec;
        std::filesystem::remove(pendingInstallsPath(), ec);
        return;
    }
    std::string text;
    for (const auto& p : pending) text += p.digest + " " + p.version + "\n";
    if (!files::makeDirectories(Paths::appSupport())) return;
    (void)files::writeFileAtomically(pendingInstallsPath(), text, 0644);
}

void UpdateChecker::rememberPendingInstall(const std::string& digest, const std::string& version) {
    // A version is one word of printable characters: it ends its line.
    if (digest.size() != 64 || version.empty() ||
        std::any_of(version.begin(), version.end(), [](char c) { return c <= ' ' || c == 0x7f; }))
        return;
    auto pending = readPendingInstalls();
    std::erase_if(pending, [&](const PendingInstall& p) { return p.digest == digest; });
    pending.push_back({digest, version});
    if (pending.size() > kMaxPendingInstalls)
        pending.erase(pending.begin(), pending.end() - static_cast<std::ptrdiff_t>(kMaxPendingInstalls));
    writePendingInstalls(pending);
}

void UpdateChecker::settlePendingInstalls() {
    if (!options_.verifier) return;
    auto pending = readPendingInstalls();
    if (pending.empty()) return;
    const std::string running = runningPackageVersion();
    const std::optional<std::string> installed =
        options_.services ? options_.services->installedProductVersion() : std::nullopt;
    const auto reached = [&](const std::string& version, const std::string& by) {
        const auto later = options_.verifier->isLaterVersion(version, by);
        return later && !*later;
    };
    const std::size_t before = pending.size();
    std::erase_if(pending, [&](const PendingInstall& p) {
        if (!reached(p.version, running) && !(installed && reached(p.version, *installed))) return false;
        logger().info("package " + cut12(p.digest) + " of version " + p.version + " is installed");
        rememberInstalledDigest(p.digest);
        return true;
    });
    if (pending.size() != before) writePendingInstalls(pending);
}

std::filesystem::path UpdateChecker::installedDigestsPath() {
    return Paths::appSupport() / "update-installed-digests.txt";
}

std::optional<std::vector<std::string>> UpdateChecker::readInstalledDigests() {
    std::vector<std::string> out;
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(installedDigestsPath(), ec))) return out;
    const auto text = files::readFile(installedDigestsPath(), kMaxInstalledDigestsBytes);
    if (!text) return std::nullopt;
    // Line by line, whatever the line ends; blanks and case do not matter.
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto end = rest.find_first_of("\r\n");
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        if (line.size() != 64) continue;
        std::string digest(line);
        for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.push_back(std::move(digest));
    }
    return out;
}

bool UpdateChecker::isSysextApprovalPending() {
    auto* v = SysextVersions::processWide();
    return v && v->isSysextApprovalPending();
}

bool UpdateChecker::sysextsLagBundle() {
    const auto* v = SysextVersions::processWide();
    return v && v->sysextsLagBundle();
}

// ---- The approval alert.

std::filesystem::path UpdateChecker::alertThrottlePath() { return Paths::appSupport() / "update-alert-throttle.json"; }

void UpdateChecker::writeAlertThrottle(const std::optional<AlertThrottle>& throttle) {
    if (!throttle) {
        std::error_code ec;
        std::filesystem::remove(alertThrottlePath(), ec);
        return;
    }
    const auto data = plainJSONEncoder().encode(*throttle);
    if (!data) return;
    if (!files::makeDirectories(Paths::appSupport())) return;
    (void)files::writeFileAtomically(alertThrottlePath(), *data, 0600);
}

std::optional<UpdateChecker::AlertThrottle> UpdateChecker::readAlertThrottle() {
    const auto text = files::readFile(alertThrottlePath(), kMaxThrottleBytes);
    if (!text) return std::nullopt;
    auto throttle = plainJSONDecoder().decode<AlertThrottle>(*text);
    if (!throttle) return std::nullopt;
    return std::move(*throttle);
}

void UpdateChecker::evaluateSysextApproval(const AvailableUpdate& manifest) {
    const Date now = clock_.now();
    // The same mismatch is alerted once an hour; a clock set back keeps it
    // quiet until the hour has passed since the throttle's time.
    auto throttled = [&](const std::string& key) {
        const auto last = readAlertThrottle();
        return last && last->build == key && now - last->at < sysextReAlertInterval;
    };
    const auto* tracked = versions();

    if (manifest.functionalVersions && !manifest.functionalVersions->empty()) {
        const auto& expected = *manifest.functionalVersions;
        const SysextVersions::VersionMap running = tracked ? tracked->runningFunctionalVersions()
                                                           : SysextVersions::VersionMap{};
        std::vector<std::string> mismatches;
        for (const auto& [key, version] : expected) {
            const auto it = running.find(key);
            if (it == running.end() || it->second != version) mismatches.push_back(key + ":" + cut12(version));
        }
        if (mismatches.empty()) {
            writeAlertThrottle(std::nullopt);
            cancelPendingSysextApprovalAlert("closures match");
            SysextVersions::setSysextApprovalConfirmedFlag(false);
            return;
        }
        std::sort(mismatches.begin(), mismatches.end());
        std::string key;
        for (const auto& m : mismatches) key += (key.empty() ? "" : ",") + m;
        if (throttled(key)) return;
        writeAlertThrottle(AlertThrottle{key, now});
        diag("sysext approval needed (functional): running=" + mapText(running, true) +
             " bundled=" + mapText(expected, true) + " \u2014 will alert in " + std::to_string(alertFireDelay.count()) +
             "s if still mismatched");
        std::optional<std::string> current;
        const auto builds = SysextVersions::readRunningSysextBuilds();
        if (!builds.empty()) {
            const auto smallest = std::min_element(builds.begin(), builds.end(),
                                                   [](const auto& a, const auto& b) { return a.second < b.second; });
            current = std::to_string(smallest->second);
        }
        scheduleSysextApprovalAlert(current, manifest.build, expected, ApprovalMode::functional);
        return;
    }

    const auto running = SysextVersions::readRunningSysextBuilds();
    const auto expected = SysextVersions::expectedSysextBuilds(manifest);
    std::optional<std::int64_t> target;
    std::optional<std::int64_t> smallest;
    bool lags = false;
    for (const auto& [key, build] : expected) {
        target = target ? std::max(*target, build) : build;
        const auto it = running.find(key);
        if (it == running.end()) continue;  // nothing known: neither lags nor counts
        smallest = smallest ? std::min(*smallest, it->second) : it->second;
        lags = lags || it->second < build;
    }
    if (expected.empty() || !lags) {
        // The confirmed flag stays: builds say less than functional versions.
        writeAlertThrottle(std::nullopt);
        cancelPendingSysextApprovalAlert("legacy builds match");
        return;
    }
    const std::string key = std::to_string(*target);
    if (throttled(key)) return;
    writeAlertThrottle(AlertThrottle{key, now});
    diag("sysext approval needed (legacy build comparison): running=" + mapText(running) +
         " bundled=" + mapText(expected) + " \u2014 will alert in " + std::to_string(alertFireDelay.count()) +
         "s if still mismatched");
    std::map<std::string, std::string> expectedText;
    for (const auto& [k, build] : expected) expectedText[k] = std::to_string(build);
    scheduleSysextApprovalAlert(smallest ? std::optional(std::to_string(*smallest)) : std::nullopt, key,
                                std::move(expectedText), ApprovalMode::build);
}

void UpdateChecker::scheduleSysextApprovalAlert(std::optional<std::string> currentVersion, std::string newVersion,
                                                std::map<std::string, std::string> expected, ApprovalMode mode) {
    // The destructor cancels the alert and drains its queue, so the checker
    // outlives every firing.
    auto fire = [this, expected = std::move(expected), currentVersion = std::move(currentVersion),
                 newVersion = std::move(newVersion), mode] {
        fireSysextApprovalAlert(expected, currentVersion, newVersion, mode);
    };
    std::lock_guard lock(pendingAlertLock_);
    if (pendingAlertWorkItem_) pendingAlertWorkItem_->cancel();  // replaced without a line
    pendingAlertWorkItem_ = sleepClock_.after(*alertQueue_, alertFireDelay, std::move(fire));
}

void UpdateChecker::cancelPendingSysextApprovalAlert(const std::string& reason) {
    {
        std::lock_guard lock(pendingAlertLock_);
        if (!pendingAlertWorkItem_) return;
        pendingAlertWorkItem_->cancel();
        pendingAlertWorkItem_.reset();
    }
    diag("sysext approval alert cancelled: " + reason);
}

void UpdateChecker::fireSysextApprovalAlert(const std::map<std::string, std::string>& expected,
                                            const std::optional<std::string>& currentVersion,
                                            const std::string& newVersion, ApprovalMode mode) {
    bool caughtUp = true;
    if (mode == ApprovalMode::functional) {
        const auto* tracked = versions();
        const auto running = tracked ? tracked->runningFunctionalVersions() : SysextVersions::VersionMap{};
        for (const auto& [key, version] : expected) {
            const auto it = running.find(key);
            caughtUp = caughtUp && it != running.end() && it->second == version;
        }
    } else {
        // Builds are compared with builds, read afresh: the silent install
        // may have won meanwhile. An extension without a readable build does
        // not hold the alert up, as when the alert was scheduled.
        const auto running = SysextVersions::readRunningSysextBuilds();
        for (const auto& [key, text] : expected) {
            const auto build = SysextVersions::parseInteger(text);
            const auto it = running.find(key);
            if (build && it != running.end() && it->second < *build) caughtUp = false;
        }
    }
    if (caughtUp) {
        writeAlertThrottle(std::nullopt);
        diag("sysext approval alert suppressed at fire time \u2014 silent install won (running matches " +
             mapText(expected, true) + ")");
        return;
    }
    SysextVersions::setSysextApprovalConfirmedFlag(true);
    diag("sysext approval alert firing (delayed): " + currentVersion.value_or("?") + " \u2192 " + newVersion +
         " \u2014 still mismatched after " + std::to_string(alertFireDelay.count()) + "s");
    fireReport(currentVersion, newVersion);
}

void UpdateChecker::fireReport(std::optional<std::string> currentVersion, std::string newVersion) {
    ReportSender* sender = options_.reportSender;
    if (!sender) return;
    {
        std::lock_guard lock(reportsMutex_);
        ++reportsRunning_;
    }
    // The report goes out from a task of its own: the alert's queue never
    // waits for the network.
    Dispatcher::shared().post([this, sender, currentVersion = std::move(currentVersion),
                               newVersion = std::move(newVersion)] {
        sender->sendSysextApprovalNeeded(currentVersion, newVersion);
        std::lock_guard lock(reportsMutex_);
        --reportsRunning_;
        reportsDone_.notify_all();
    });
}

void UpdateChecker::waitForAlertReports() {
    std::unique_lock lock(reportsMutex_);
    reportsDone_.wait(lock, [this] { return reportsRunning_ == 0; });
}

}  // namespace mirelane
