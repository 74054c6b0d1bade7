#include "Mirelane/viewmodels/setupwizard/SetupStep.h"

#include <array>
#include <utility>

namespace mirelane {

namespace {

using S = SetupStep;

constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kSteps{{
    {"welcome", "Welcome"},
    {"setupMethod", "Choose setup style"},
    {"mdmProfileInstall", "Install profile"},
    {"kidAccount", "Kid's account"},
    {"systemSetup", "Turn on protection"},
    {"networkExtension", "Set up web filtering"},
    {"contentFilter", "Allow web filter"},
    {"networkExtensionSettings", "Turn on web filtering"},
    {"appLaunchGuard", "Block unsafe apps"},
    {"fullDiskAccess", "Detect app launches"},
    {"browser", "Browser protection"},
    {"pairing", "Pair with phone"},
}};

}  // namespace

std::string_view rawValue(SetupStep step) { return kSteps[static_cast<std::size_t>(step)].first; }

std::optional<SetupStep> setupStepFrom(std::string_view text) {
    for (std::size_t i = 0; i < kSteps.size(); ++i) {
        if (kSteps[i].first == text) return static_cast<SetupStep>(i);
    }
    return std::nullopt;
}

std::string_view title(SetupStep step) { return kSteps[static_cast<std::size_t>(step)].second; }

std::string_view rawValue(InstallMethod method) { return method == InstallMethod::mdm ? "mdm" : "manual"; }

const std::vector<SetupStep>& stepList(bool mdmAlreadyEnrolled, std::optional<InstallMethod> installMethod) {
    // The lists are constants: setupMethod sits at index 1 in both that hold
    // it, so a route change on that step keeps the wizard on it.
    static const std::vector<SetupStep> alreadyEnrolled{S::welcome,    S::kidAccount, S::mdmProfileInstall,
                                                        S::systemSetup, S::browser,    S::pairing};
    static const std::vector<SetupStep> quick{S::welcome,     S::setupMethod, S::kidAccount, S::mdmProfileInstall,
                                              S::systemSetup, S::browser,     S::pairing};
    static const std::vector<SetupStep> manual{S::welcome,          S::setupMethod,   S::kidAccount,
                                               S::systemSetup,      S::networkExtension, S::contentFilter,
                                               S::networkExtensionSettings, S::appLaunchGuard, S::fullDiskAccess,
                                               S::browser,          S::pairing};
    if (mdmAlreadyEnrolled) return alreadyEnrolled;
    if (installMethod == InstallMethod::mdm) return quick;
    return manual;
}

}  // namespace mirelane
