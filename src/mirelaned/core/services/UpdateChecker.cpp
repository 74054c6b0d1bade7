#include "mirelaned/core/services/UpdateChecker.h"

#include <charconv>

#include "MirelaneApple/coding/WireJSON.h"
#include "MirelanePlatform/base/BuildInfo.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/HTTPClient.h"
#include "mirelaned/core/ServerURL.h"

namespace mirelane {

namespace {

const SystemLogger& logger() {
    static const SystemLogger log("local.mirelane.daemon", "update");
    return log;
}

// A manifest is a small JSON object.
constexpr std::size_t kMaxManifestBytes = 1u << 20;

std::optional<std::vector<long>> dottedPieces(std::string_view text) {
    std::vector<long> pieces;
    std::size_t start = 0;
    while (true) {
        const auto end = std::min(text.find('.', start), text.size());
        const auto piece = text.substr(start, end - start);
        long value = 0;
        auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (piece.empty() || ec != std::errc() || ptr != piece.data() + piece.size()) return std::nullopt;
        pieces.push_back(value);
        if (end == text.size()) break;
        start = end + 1;
    }
    return pieces;
}

}  // namespace

UpdateChecker::UpdateChecker(DaemonState& state, Options options) : state_(state), options_(std::move(options)) {}

UpdateChecker::~UpdateChecker() {
    std::lock_guard lock(checksMutex_);
    for (auto& check : checks_) check.wait();
}

std::string UpdateChecker::defaultManifestURL() { return "https://mirelane.app/downloads/latest.json"; }

bool UpdateChecker::isAllowedURL(const std::string& text) { return checkServerURL(text) == ServerURLCheck::ok; }

std::optional<int> UpdateChecker::compareDottedVersions(std::string_view a, std::string_view b) {
    auto x = dottedPieces(a);
    auto y = dottedPieces(b);
    if (!x || !y) return std::nullopt;
    const auto n = std::max(x->size(), y->size());
    x->resize(n, 0);
    y->resize(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if ((*x)[i] != (*y)[i]) return (*x)[i] < (*y)[i] ? -1 : 1;
    }
    return 0;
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
    const auto flag = Paths::appSupport() / "sysext-approval-confirmed.flag";
    std::error_code ec;
    if (!std::filesystem::exists(flag, ec)) return false;
    if (sysextsLagBundle()) return true;
    if (std::filesystem::remove(flag, ec))
        logger().info("sysext approval confirmed flag cleared \u2014 sysexts caught up");
    return false;
}

bool UpdateChecker::sysextsLagBundle() {
    // No cached versions exist until the functional-version refresh runs.
    return false;
}

}  // namespace mirelane
