#include "MirelanePlatform/linux/DebPackageVerifier.h"

#include <chrono>

#include "MirelanePlatform/base/ProcessRunner.h"

namespace mirelane {

namespace {

using namespace std::chrono_literals;

constexpr auto kToolTimeout = 15s;

// What dpkg accepts in a version: no spaces, no control bytes, and nothing
// that a program could take for an option.
bool plausibleVersion(std::string_view text) {
    if (text.empty() || text.size() > 256 || !(text.front() >= '0' && text.front() <= '9')) return false;
    for (const char c : text) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                        c == '+' || c == '-' || c == '~' || c == ':';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

DebPackageVerifier::DebPackageVerifier(ProcessRunner& runner, std::unique_ptr<PackageVerifier> signatures,
                                       std::string dpkgDeb, std::string dpkg)
    : runner_(runner), signatures_(std::move(signatures)), dpkgDeb_(std::move(dpkgDeb)), dpkg_(std::move(dpkg)) {}

std::expected<void, std::string> DebPackageVerifier::verify(const std::filesystem::path& package,
                                                            const std::optional<std::string>& detachedSignature) {
    if (!signatures_) return std::unexpected("package signature check unavailable");
    return signatures_->verify(package, detachedSignature);
}

std::expected<std::string, std::string> DebPackageVerifier::packageVersion(const std::filesystem::path& package) {
    if (!package.is_absolute()) return std::unexpected("package path not absolute");
    ProcessRequest request;
    request.argv = {dpkgDeb_, "--field", package.string(), "Version"};
    request.timeout = kToolTimeout;
    request.maxOutputBytes = 4096;
    const auto result = runner_.run(request);
    if (!result) return std::unexpected("package version unreadable: dpkg-deb did not run");
    if (!result->succeeded()) return std::unexpected("package version unreadable: not a Debian package");
    std::string version = result->standardOutput;
    while (!version.empty() && (version.back() == '\n' || version.back() == '\r' || version.back() == ' '))
        version.pop_back();
    if (!plausibleVersion(version)) return std::unexpected("package version malformed");
    return version;
}

std::optional<bool> DebPackageVerifier::isLaterVersion(std::string_view a, std::string_view b) {
    if (!plausibleVersion(a) || !plausibleVersion(b)) return std::nullopt;
    ProcessRequest request;
    request.argv = {dpkg_, "--compare-versions", std::string(a), "gt", std::string(b)};
    request.timeout = kToolTimeout;
    request.maxOutputBytes = 4096;
    const auto result = runner_.run(request);
    // 0: later, 1: not later; anything else (a warning turned error, a
    // time-out, a signal) decides nothing.
    if (!result || result->timedOut || result->terminatingSignal != 0) return std::nullopt;
    if (result->exitStatus == 0) return true;
    if (result->exitStatus == 1) return false;
    return std::nullopt;
}

}  // namespace mirelane
