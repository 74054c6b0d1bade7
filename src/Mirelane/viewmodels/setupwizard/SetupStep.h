#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace mirelane {

// The setup wizard's screens, in the enum's own order (the order they are
// shown in comes from the step lists).
enum class SetupStep {
    welcome,
    setupMethod,
    mdmProfileInstall,
    kidAccount,
    systemSetup,
    networkExtension,
    contentFilter,
    networkExtensionSettings,
    appLaunchGuard,
    fullDiskAccess,
    browser,
    pairing,
};

// The route through the wizard: the product's configuration profile (quick,
// "mdm") or one approval per protection ("manual").
enum class InstallMethod { manual, mdm };

// The case name: also the step text of the onboarding events.
std::string_view rawValue(SetupStep step);
// None for a text that is not one of the twelve names (exact match).
std::optional<SetupStep> setupStepFrom(std::string_view text);
// The title shown in the progress header.
std::string_view title(SetupStep step);
std::string_view rawValue(InstallMethod method);

// The step list of a wizard state: the already-enrolled list wins, then the
// quick route's, then the manual one (also with no route chosen yet).
const std::vector<SetupStep>& stepList(bool mdmAlreadyEnrolled, std::optional<InstallMethod> installMethod);

}  // namespace mirelane
