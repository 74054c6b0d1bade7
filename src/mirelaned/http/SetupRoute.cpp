#include "mirelaned/http/SetupRoute.h"

#include "MirelaneApple/api/SetupRequest.h"
#include "MirelaneApple/api/SetupResponse.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/OpLog.h"
#include "mirelaned/protections/SystemProtections.h"

namespace mirelane {

namespace {

constexpr const char* kFamilyDNSPrimary = SystemProtections::kFamilyDNSPrimary;
constexpr const char* kFamilyDNSSecondary = SystemProtections::kFamilyDNSSecondary;
constexpr std::string_view kBrowserSetFailed = SetupResponse::kBrowserSettingsFailed;

HTTPResponse reply(const SetupResponse& response) {
    auto body = daemonReplyJSONEncoder().encode(response);
    return {200, body ? *body : std::string("{}")};
}

HTTPResponse success() { return reply({true, std::nullopt, std::nullopt, std::nullopt}); }
HTTPResponse failure(std::string text) { return reply({false, std::move(text), std::nullopt, std::nullopt}); }

class SetupActions {
public:
    explicit SetupActions(const SetupRouteServices& s) : s_(s) {}

    // Both protections are tried whatever the other's outcome; the reply
    // names each that failed by its own prefix ("Browser settings write
    // failed: ", "DNS set failed: "), so the app can say which.
    HTTPResponse installProtections() {
        std::string failures;
        if (auto r = writeBrowserPolicy(); !r) failures = std::string(kBrowserSetFailed) + r.error().text;
        if (auto r = s_.protections.setDNSServers(kFamilyDNSPrimary, kFamilyDNSSecondary); !r)
            failures += (failures.empty() ? "" : "; ") + r.error().text;
        if (!failures.empty()) return failure(std::move(failures));
        return success();
    }

    HTTPResponse retryBrowserLockdown() {
        if (auto r = writeBrowserPolicy(); !r) return failure(r.error().text);
        return success();
    }

    HTTPResponse completeSetup(const SetupRequest& request) {
        const SetupFields before = capture();
        s_.state.update([&](DaemonState::Fields& f) {
            f.isSetupComplete = true;
            if (request.mdm) f.isMDMProfileBasedSetup = *request.mdm;
        });
        if (request.mdm) {
            diag(std::string("completeSetup: recorded isMDMProfileBasedSetup=") + (*request.mdm ? "true" : "false"));
        }
        if (auto refused = saveOrUndo(before)) return *refused;
        auto callback = s_.state.read([](const DaemonState::Fields& f) { return f.onSetupCompleted; });
        if (callback) callback();
        return success();
    }

    HTTPResponse setKidAccount(const SetupRequest& request) {
        if (!request.kidAccountUsername) return success();
        const std::string& name = *request.kidAccountUsername;
        if (auto r = s_.protections.useExistingKidAccount(name); !r) return failure(r.error().text);
        const SetupFields before = capture();
        adoptKidAccount(name, request.kidAccountFullName, true);
        if (auto refused = saveOrUndo(before)) return *refused;
        return success();
    }

    HTTPResponse createKidAccount(const SetupRequest& request) {
        if (!request.kidAccountUsername || !request.kidAccountFullName || !request.kidAccountPassword) {
            return failure("Missing username, full name, or password.");
        }
        const std::string& name = *request.kidAccountUsername;
        auto r = s_.protections.createKidAccount(*request.kidAccountFullName, name, *request.kidAccountPassword);
        if (r) r = s_.protections.useExistingKidAccount(name);
        if (!r) {
            diag("createKidAccount: failed: " + r.error().text);
            return failure(r.error().text);
        }
        const SetupFields before = capture();
        s_.state.update([&](DaemonState::Fields& f) { f.kidAccountUsername = name; });
        if (auto refused = saveOrUndo(before)) return *refused;
        diag("createKidAccount: created standard account " + name);
        return success();
    }

    HTTPResponse convertToKidAccount(const SetupRequest& request) {
        if (!request.kidAccountUsername) return failure("Missing kid account.");
        const std::string& child = *request.kidAccountUsername;
        if (!s_.protections.accountExists(child)) return failure("Account " + child + " does not exist.");
        bool createdParent = false;
        if (request.parentAccountUsername && request.parentAccountFullName && request.parentAccountPassword) {
            auto r = s_.protections.createAdminAccount(*request.parentAccountFullName, *request.parentAccountUsername,
                                                       *request.parentAccountPassword);
            if (!r) {
                diag("convertToKidAccount: parent admin creation failed: " + r.error().text);
                return failure(r.error().text);
            }
            createdParent = true;
            diag("convertToKidAccount: created parent admin " + *request.parentAccountUsername);
        } else {
            diag("convertToKidAccount: no parent fields \u2014 Settings-handoff demote-only");
        }
        if (auto r = s_.protections.demoteToStandardAccount(child); !r) {
            diag("convertToKidAccount: demote failed: " + r.error().text);
            if (createdParent) {
                return failure("Parent admin '" + *request.parentAccountUsername + "' was created, but demoting " + child +
                               " failed: " + r.error().text);
            }
            return failure("Demoting " + child + " failed: " + r.error().text);
        }
        diag("convertToKidAccount: demoted " + child + " to standard");
        if (auto r = s_.protections.useExistingKidAccount(child); !r) return failure(r.error().text);
        const SetupFields before = capture();
        adoptKidAccount(child, request.kidAccountFullName, false);
        if (auto refused = saveOrUndo(before)) return *refused;
        diag("convertToKidAccount: success; setup must continue from new admin " +
             request.parentAccountUsername.value_or("nil"));
        return reply({true, std::nullopt, std::nullopt, true});
    }

    HTTPResponse uninstall(const SetupRequest& request) {
        const UninstallOutcome outcome = s_.uninstall(request.appBundlePath, "app-initiated");
        return reply({outcome.success, outcome.error, outcome.bundleRemovalNote, std::nullopt});
    }

private:
    // The persisted fields a setup step may change, as they were before it.
    struct SetupFields {
        bool isSetupComplete = false;
        std::optional<bool> isMDMProfileBasedSetup;
        std::optional<std::string> kidAccountUsername;
        std::optional<std::string> kidName;
        std::optional<std::string> deviceName;
    };

    SetupFields capture() const {
        return s_.state.read([](const DaemonState::Fields& f) {
            return SetupFields{f.isSetupComplete, f.isMDMProfileBasedSetup, f.kidAccountUsername, f.kidName,
                               f.deviceName};
        });
    }

    // Saves the step; when that fails, puts the fields back as they were and
    // gives the 500 to answer: a step that is not on disk is not done.
    std::optional<HTTPResponse> saveOrUndo(const SetupFields& before) {
        auto saved = s_.state.saveState();
        if (saved) return std::nullopt;
        s_.state.update([&](DaemonState::Fields& f) {
            f.isSetupComplete = before.isSetupComplete;
            f.isMDMProfileBasedSetup = before.isMDMProfileBasedSetup;
            f.kidAccountUsername = before.kidAccountUsername;
            f.kidName = before.kidName;
            f.deviceName = before.deviceName;
        });
        return HTTPResponse::stateNotSaved(saved.error());
    }

    SystemProtections::Outcome writeBrowserPolicy() {
        const std::string payload = SystemProtections::chromeManagedPrefsPayload({});
        return s_.protections.writeChromeManagedPrefs(payload);
    }

    // Makes `name` the child's account; a different account than before
    // forgets the device name, which belonged to the old one.
    void adoptKidAccount(const std::string& name, const std::optional<std::string>& fullName, bool logged) {
        std::optional<std::string> kidName;
        bool resolved = false;
        if (fullName && !fullName->empty()) {
            kidName = fullName;
        } else if (auto real = s_.state.realName(name); real && !real->empty()) {
            kidName = real;
            resolved = true;
        }
        if (resolved && logged) {
            diag("setKidAccount: resolved kidName='" + *kidName + "' via dscl (fullName omitted by client)");
        }
        struct Change {
            std::optional<std::string> old;
            std::optional<std::string> deviceName;
        };
        const Change change = s_.state.update([&](DaemonState::Fields& f) {
            Change c{f.kidAccountUsername, f.deviceName};
            f.kidAccountUsername = name;
            if (kidName) f.kidName = kidName;
            if (c.old && *c.old != name) f.deviceName.reset();
            return c;
        });
        if (logged && change.old && *change.old != name) {
            diag("setKidAccount: kid account changed (" + *change.old + " \u2192 " + name +
                 "); clearing stale deviceName=" + change.deviceName.value_or("<nil>"));
        }
    }

    void diag(const std::string& text) { diagLog(s_.opLog, text); }

    const SetupRouteServices& s_;
};

}  // namespace

HTTPResponse handleSetup(const HTTPRequest& request, const SetupRouteServices& services) {
    const HTTPResponse invalid{400, R"({"error":"invalid request body"})"};
    if (!request.body) return invalid;
    auto decoded = plainJSONDecoder().decode<SetupRequest>(*request.body);
    if (!decoded) return invalid;
    const SetupRequest& setup = *decoded;

    const bool alwaysProtected = setup.action == SetupAction::uninstall ||
                                 setup.action == SetupAction::createKidAccount ||
                                 setup.action == SetupAction::convertToKidAccount;
    const bool setupComplete = services.state.read([](const DaemonState::Fields& f) { return f.isSetupComplete; });
    if ((alwaysProtected || setupComplete) && !services.authorization.verifyAdminChallenge(request.adminAuth)) {
        return RouteTable::adminAuthorizationRequired();
    }

    std::lock_guard serial(*services.serial);
    SetupActions actions(services);
    switch (setup.action) {
    case SetupAction::installProtections: return actions.installProtections();
    case SetupAction::completeSetup: return actions.completeSetup(setup);
    case SetupAction::setKidAccount: return actions.setKidAccount(setup);
    case SetupAction::createKidAccount: return actions.createKidAccount(setup);
    case SetupAction::convertToKidAccount: return actions.convertToKidAccount(setup);
    case SetupAction::retryBrowserLockdown: return actions.retryBrowserLockdown();
    case SetupAction::uninstall: return actions.uninstall(setup);
    }
    return invalid;
}

void registerSetupRoutes(RouteTable& table, const SetupRouteServices& services) {
    const SetupRouteServices s = services;
    table.add("POST", "/setup", AdminProof::inHandler, [s](const HTTPRequest& request) { return handleSetup(request, s); });
}

}  // namespace mirelane
