#include "MirelaneApple/policy/AppSigners.h"

#include "MirelaneApple/policy/AppSignature.h"

namespace mirelane {

std::optional<std::string> appNameOfSigner(const std::optional<std::string>& teamId,
                                           const std::optional<std::string>& signingId, bool platformBinary) {
    if (!signingId || signingId->empty()) return std::nullopt;
    auto vouches = [&](std::string_view team) {
        return (teamId && *teamId == team) || (team == "apple" && platformBinary);
    };
    // An exact identifier first (com.google.Chrome.canary is not Chrome),
    // then the identifiers a browser gives its helpers.
    for (const auto& browser : browserSigners)
        if (*signingId == browser.signingId && vouches(browser.teamId)) return std::string(browser.appName);
    const AppSigner* helperOf = nullptr;
    for (const auto& browser : browserSigners) {
        const std::string_view id = *signingId;
        if (id.size() > browser.signingId.size() && id.starts_with(browser.signingId) &&
            id[browser.signingId.size()] == '.' && vouches(browser.teamId) &&
            (!helperOf || browser.signingId.size() > helperOf->signingId.size()))
            helperOf = &browser;
    }
    if (helperOf) return std::string(helperOf->appName);
    for (const auto& app : AppSignature::knownApps())
        if (!app.teamId.empty() && app.bundleId == *signingId && vouches(app.teamId)) return app.appName;
    return std::nullopt;
}

}  // namespace mirelane
