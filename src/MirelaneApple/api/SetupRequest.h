#pragma once

// The body of POST /setup: one setup step and the fields it needs. The
// request can carry account passwords, so it is never printed as is: its
// stream printer (also what test failure messages use) redacts them.

#include <array>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "MirelaneApple/coding/RecordCoding.h"

namespace mirelane {

enum class SetupAction {
    installProtections,
    completeSetup,
    setKidAccount,
    createKidAccount,
    convertToKidAccount,
    retryBrowserLockdown,
    uninstall,
};

// Written as the case name; wireText / fromWireText convert (exact texts only).
template <>
struct ClosedSet<SetupAction> {
    static constexpr std::string_view typeName = "SetupAction";
    static constexpr std::array cases{
        std::pair{SetupAction::installProtections, std::string_view("installProtections")},
        std::pair{SetupAction::completeSetup, std::string_view("completeSetup")},
        std::pair{SetupAction::setKidAccount, std::string_view("setKidAccount")},
        std::pair{SetupAction::createKidAccount, std::string_view("createKidAccount")},
        std::pair{SetupAction::convertToKidAccount, std::string_view("convertToKidAccount")},
        std::pair{SetupAction::retryBrowserLockdown, std::string_view("retryBrowserLockdown")},
        std::pair{SetupAction::uninstall, std::string_view("uninstall")},
    };
};

struct SetupRequest {
    SetupAction action = SetupAction::installProtections;
    std::optional<std::string> kidAccountUsername;
    std::optional<std::string> kidAccountFullName;
    std::optional<std::string> kidAccountPassword;
    std::optional<std::string> parentAccountUsername;
    std::optional<std::string> parentAccountFullName;
    std::optional<std::string> parentAccountPassword;
    std::optional<std::string> appBundlePath;
    std::optional<bool> mdm;
};

// A one-line description for logs and diagnostics: every field except the two
// passwords, which show only as "<redacted>" when present.
std::string describe(const SetupRequest& request);
std::ostream& operator<<(std::ostream& out, const SetupRequest& request);

MIRELANE_DECLARE_CODABLE(SetupRequest);

}  // namespace mirelane
