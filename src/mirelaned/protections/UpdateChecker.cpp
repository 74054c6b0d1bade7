#include "mirelaned/protections/UpdateChecker.h"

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

// The first 12 characters (code points) of a text.
std::string cut12(std::string_view text) {
    std::size_t i = 0;
    for (int n = 0; i < text.size() && n < 12; ++n) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return std::string(text.substr(0, i));
}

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

}  // namespace

UpdateChecker::UpdateChecker(DaemonState& state, Options options)
    : state_(state),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : Clock::system()),
      sleepClock_(options_.sleepClock ? *options_.sleepClock : SleepClock::system()),
      alertQueue_(std::make_unique<SerialQueue>("local.mirelane.daemon.update.alert")) {}

UpdateChecker::~UpdateChecker() {
    {
        std::lock_guard lock(checksMutex_);
        for (auto& check : checks_) check.wait();
    }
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

void UpdateChecker::checkForUpdates() {
    if (!isAllowedURL(options_.manifestURL)) {
        logger().error("manifest fetch failed: the manifest URL must be https");
        return;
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
    if (!reply) {
        logger().error("manifest fetch failed: " + reply.error().description);
        return;
    }
    if (reply->status != 200) {
        logger().error("manifest fetch returned non-200");
        return;
    }
    const std::string& body = reply->body;
    auto manifest = plainJSONDecoder().decode<AvailableUpdate>(body);
    if (!manifest) {
        logger().error("manifest fetch failed: " + manifest.error().text());
        return;
    }
    // Whether or not the release is newer: an app updated earlier may still
    // wait for its extensions to be approved.
    evaluateSysextApproval(*manifest);
    auto order = compareDottedVersions(manifest->version, build::kVersion);
    if (!order || *order == 0) order = compareDottedVersions(manifest->build, build::kBuildNumber);
    const bool newer = order && *order > 0;
    if (newer) {
        state_.update([&](DaemonState::Fields& f) { f.availableUpdate = *manifest; });
        logger().info("update available: " + manifest->version + "+" + manifest->build + " > running " +
                      build::kVersion + "+" + build::kBuildNumber);
        return;
    }
    const bool cleared = state_.update([](DaemonState::Fields& f) {
        const bool had = f.availableUpdate.has_value();
        f.availableUpdate.reset();
        return had;
    });
    if (cleared) logger().info("update no longer applicable, clearing");
}

std::shared_future<void> UpdateChecker::startCheck() {
    std::shared_future<void> check = std::async(std::launch::async, [this] { checkForUpdates(); }).share();
    std::lock_guard lock(checksMutex_);
    std::erase_if(checks_, [](const std::shared_future<void>& f) {
        return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    checks_.push_back(check);
    return check;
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
