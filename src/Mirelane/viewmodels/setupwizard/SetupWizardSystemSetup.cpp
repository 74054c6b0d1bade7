// The quick route's configuration-profile step (the install guide, the
// confirmation panel's auto-advance, the policies wait) and the system-setup
// step that has the daemon install the protections and, on the quick route,
// activates both extensions and waits for a live, bound filter.

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <thread>

#include "Mirelane/viewmodels/PlatformWording.h"
#include "Mirelane/core/AppLog.h"
#include "Mirelane/core/AppState.h"
#include "Mirelane/core/BundleInfo.h"
#include "Mirelane/core/ContentFilterManager.h"
#include "Mirelane/core/DaemonClient.h"
#include "MirelanePlatform/linux/SystemDnsSettings.h"
#include "Mirelane/core/ExtensionProbes.h"
#include "Mirelane/core/MainExecutor.h"
#include "Mirelane/core/SystemExtensionManager.h"
#include "Mirelane/viewmodels/setupwizard/SetupWizardVM.h"
#include "MirelanePlatform/Workspace.h"
#include "MirelanePlatform/base/Clock.h"

namespace mirelane {

namespace {

using namespace std::chrono_literals;

// Seconds with a fixed number of decimals, always with a dot whatever locale
// the GUI set.
std::string decimals(double seconds, int precision) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed, precision);
    return std::string(buffer, result.ptr);
}

double unixSeconds(const Clock& clock) { return toUnixSeconds(clock.now()); }

std::string boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

const Clock& SetupWizardVM::clock() const { return setup_.clock ? *setup_.clock : Clock::system(); }

std::shared_ptr<MainExecutor> SetupWizardVM::executor() const { return appState().daemonClient().executor(); }

// --- The profile step -------------------------------------------------------

std::optional<std::filesystem::path> SetupWizardVM::bundledProfile() const {
    const auto bundle = setup_.appBundle.empty() ? BundleInfo::mainBundlePath() : setup_.appBundle;
    const auto file = bundle / "Contents/Resources/MirelaneSetup.mobileconfig";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    return file;
}

std::optional<std::filesystem::path> SetupWizardVM::screenshotImage(const std::string& baseName,
                                                                     bool lightScheme) const {
    const auto bundle = setup_.appBundle.empty() ? BundleInfo::mainBundlePath() : setup_.appBundle;
    const auto resources = bundle / "Contents/Resources";
    std::error_code ec;
    if (lightScheme) {
        const auto light = resources / (baseName + "-light.png");
        if (std::filesystem::is_regular_file(light, ec)) return light;
    }
    const auto base = resources / (baseName + ".png");
    if (std::filesystem::is_regular_file(base, ec)) return base;
    return std::nullopt;
}

void SetupWizardVM::openBundledProfile() {
    const auto profile = bundledProfile();
    if (!profile) {
        appLog().log(
            "installProfileStep: bundled MirelaneSetup.mobileconfig missing \u2014 run "
            "scripts/regenerate-mdm-profile.sh and rebuild");
        return;
    }
    appLog().log("installProfileStep: T_open=" + decimals(unixSeconds(clock()), 3) + " opening bundled profile at " +
                 profile->string());
    if (Workspace* w = workspace()) (void)w->openFile(*profile);
}

void SetupWizardVM::openProfilesSettings() {
    if (Workspace* w = workspace()) (void)w->openURL(kProfilesSettingsURL);
}

void SetupWizardVM::openProfileInstaller() {
    changeState([](State& s) { s.profileInstallerOpenedAtLeastOnce = true; });
    openBundledProfile();
    openProfilesSettings();
}

SetupWizardVM::ProfileStatus SetupWizardVM::profileStatus() const {
    const State& s = state();
    if (!s.managedState) return s.profileInstallerOpenedAtLeastOnce ? ProfileStatus::checking : ProfileStatus::nothing;
    if (s.managedState->installed) {
        return s.managedState->version_matches ? ProfileStatus::verified : ProfileStatus::differentProfile;
    }
    return s.profileInstallerOpenedAtLeastOnce ? ProfileStatus::registering : ProfileStatus::nothing;
}

void SetupWizardVM::confirmationPanelCheck() {
    const State& s = state();
    if (s.mdmAlreadyEnrolled || s.didAutoAdvanceProfileStep || !profileVerified()) return;
    if (currentStepValue() != SetupStep::mdmProfileInstall || !s.mdmProfileAlreadyInstalled) return;
    changeState([](State& st) { st.didAutoAdvanceProfileStep = true; });
    advance();
}

// --- The policies wait ------------------------------------------------------

namespace {

struct PoliciesWait {
    Date start;
    Date deadline;
    Date lastLog;
    bool loggedFirst = false;
    std::int64_t iter = 0;
    std::function<void(bool)> done;
};

}  // namespace

std::string SetupWizardVM::policiesWaitText(std::int64_t secondsLeft) {
    char left[32];
    std::snprintf(left, sizeof left, "%lld:%02lld", static_cast<long long>(std::max<std::int64_t>(secondsLeft, 0) / 60),
                  static_cast<long long>(std::max<std::int64_t>(secondsLeft, 0) % 60));
    return std::string("Waiting for the policies profile from device management (") + left + " left)\u2026";
}

void SetupWizardVM::waitForPoliciesInstalled(std::chrono::seconds timeout, std::function<void(bool)> done) {
    auto wait = std::make_shared<PoliciesWait>();
    wait->start = clock().now();
    wait->deadline = wait->start + timeout;
    wait->lastLog = wait->start;
    // The time left is on screen while the wait lasts.
    const auto showLeft = [this, wait] {
        const auto left = std::chrono::ceil<std::chrono::seconds>(wait->deadline - clock().now()).count();
        changeState([&](State& s) { s.policiesWaitSecondsLeft = std::max<std::int64_t>(left, 0); });
    };
    wait->done = [this, done = std::move(done)](bool installed) {
        changeState([](State& s) { s.policiesWaitSecondsLeft.reset(); });
        done(installed);
    };
    const auto elapsed = [this, wait] {
        return std::chrono::duration<double>(clock().now() - wait->start).count();
    };
    if (!(clock().now() < wait->deadline)) {
        appLog().log("waitForPoliciesInstalled: TIMEOUT after " + decimals(elapsed(), 3) + "s (iter=0)");
        wait->done(false);
        return;
    }
    wait->iter = 1;
    showLeft();
    // A cancellation or the wizard's end lets this go: the steps below stop.
    policiesWait_ = std::make_shared<int>(0);
    std::weak_ptr<void> life = policiesWait_;
    auto pass = std::make_shared<std::function<void()>>();
    *pass = [this, life, wait, elapsed, pass, showLeft] {
        appState().daemonClient().fetchManagedState([this, life, wait, elapsed, pass,
                                                     showLeft](DaemonClient::Result<ManagedStateResponse> reply) {
            if (!life.lock()) {
                *pass = nullptr;
                return;
            }
            const std::string iter = std::to_string(wait->iter);
            if (reply) {
                if (!wait->loggedFirst) {
                    appLog().log("waitForPoliciesInstalled: first /managed-state poll succeeded after " +
                                 decimals(elapsed(), 3) + "s (iter=" + iter + ")");
                }
                if (reply->policies_installed == true) {
                    appLog().log("waitForPoliciesInstalled: policies arrived after " + decimals(elapsed(), 3) +
                                 "s (iter=" + iter + ")");
                    *pass = nullptr;
                    policiesWait_.reset();
                    wait->done(true);
                    return;
                }
                wait->loggedFirst = true;
            } else {
                appLog().log("waitForPoliciesInstalled: getManagedState transient error iter=" + iter + ": " +
                             reply.error().localizedDescription());
            }
            if (clock().now() - wait->lastLog >= 5s) {
                appLog().log("waitForPoliciesInstalled: waiting elapsed=" + decimals(elapsed(), 1) + "s iter=" + iter +
                             " policies_installed=false");
                wait->lastLog = clock().now();
            }
            showLeft();
            executor()->postAfter(1s, [this, life, wait, elapsed, pass] {
                if (!life.lock()) {
                    *pass = nullptr;
                    return;
                }
                if (!(clock().now() < wait->deadline)) {
                    appLog().log("waitForPoliciesInstalled: TIMEOUT after " + decimals(elapsed(), 3) +
                                 "s (iter=" + std::to_string(wait->iter) + ")");
                    auto finish = std::move(wait->done);
                    *pass = nullptr;
                    policiesWait_.reset();
                    finish(false);
                    return;
                }
                ++wait->iter;
                (*pass)();
            });
        });
    };
    (*pass)();
}

// --- The filter's live check ------------------------------------------------

void SetupWizardVM::waitForFilterHeartbeat(std::chrono::seconds timeout, std::function<void(bool)> done) {
    const Date deadline = clock().now() + timeout;
    auto fresh = setup_.filterHeartbeatFresh;
    if (!fresh) {
        const Clock* c = &clock();
        fresh = [c] { return extensionprobes::isFilterHeartbeatFresh(true, *c); };
    }
    std::weak_ptr<void> life = lifetime();
    auto step = std::make_shared<std::function<void()>>();
    *step = [this, life, deadline, fresh, done = std::move(done), step] {
        if (!life.lock()) return;
        if (!(clock().now() < deadline)) {
            const bool last = fresh();
            auto finish = done;
            *step = nullptr;
            finish(last);
            return;
        }
        if (fresh()) {
            auto finish = done;
            *step = nullptr;
            finish(true);
            return;
        }
        executor()->postAfter(500ms, [step] {
            if (*step) (*step)();
        });
    };
    (*step)();
}

// --- installProtections and the quick route's activations -------------------

namespace {

// One run of the system setup: its marks and what it learned on the way.
struct SetupRun {
    bool mdm = false;
    int attempt = 0;
    bool accepted = false;
    double phaseStart = 0;
};

}  // namespace

bool SetupWizardVM::systemSetupCancellable() const {
    return state().isProcessing && state().policiesWaitSecondsLeft.has_value();
}

void SetupWizardVM::cancelSystemSetup() {
    if (!systemSetupCancellable()) return;
    const std::int64_t left = *state().policiesWaitSecondsLeft;
    // The daemon's part (installProtections) is done and is done again by
    // the next run; nothing of the extensions has started yet.
    systemSetupRun_.reset();
    policiesWait_.reset();
    appLog().log("systemSetup: cancelled by the user while waiting for the policies profile (" +
                 std::to_string(left) + "s left)");
    changeState([](State& s) {
        s.policiesWaitSecondsLeft.reset();
        s.isProcessing = false;
        s.systemSetupCancelled = true;
    });
}

SetupWizardVM::ProtectionFailure SetupWizardVM::protectionFailure(std::string_view daemonError) {
    const bool noResolverManager = daemonError.find(SystemDnsSettings::kNoResolverManager) != std::string_view::npos;
    const bool dns = noResolverManager || daemonError.find("DNS set failed") != std::string_view::npos ||
                     daemonError.find("network services could not be listed") != std::string_view::npos;
    const bool browser = daemonError.find(SetupResponse::kBrowserSettingsFailed) != std::string_view::npos;
    constexpr const char* kWayOn = " Click Try again; if it keeps failing, you can continue without it for now.";
    constexpr const char* kBrowserWhy =
        "Mirelane couldn't write the browser settings that turn on SafeSearch and lock down Chrome.";
    constexpr const char* kDNSWhy =
        "Mirelane couldn't set the family-safe DNS servers on this computer's network connections.";
    ProtectionFailure failure;
    if (browser && dns) {
        failure = {.protections = {"Browser protection", "Family DNS"},
                   .sentence = std::string("Browser protection and Family DNS couldn't be turned on: ") + kBrowserWhy +
                               " " + kDNSWhy +
                               " Click Try again; if it keeps failing, you can continue without them for now.",
                   .continueLabel = "Continue without browser protection and Family DNS"};
        if (noResolverManager)
            failure.sentence = std::string("Browser protection couldn't be turned on: ") + kBrowserWhy + " " +
                               std::string(SystemDnsSettings::kNoResolverManager);
    } else if (dns) {
        failure = {.protections = {"Family DNS"},
                   .sentence = std::string("Family DNS couldn't be turned on: ") + kDNSWhy + kWayOn,
                   .continueLabel = "Continue without Family DNS"};
        // Where nothing keeps the computer's DNS settings, say what fixes it.
        if (noResolverManager) failure.sentence = std::string(SystemDnsSettings::kNoResolverManager);
    } else if (browser) {
        failure = {.protections = {"Browser protection"},
                   .sentence = std::string("Browser protection couldn't be turned on: ") + kBrowserWhy + kWayOn,
                   .continueLabel = "Continue without browser protection"};
    } else {
        // A failure the reply does not name: no guess at which protection.
        failure = {.protections = {"some protections"},
                   .sentence = "Mirelane couldn't turn on all of its protections on this computer. Click Try again; "
                               "if it keeps failing, you can continue without them for now.",
                   .continueLabel = "Continue without them"};
    }
    return failure;
}

void SetupWizardVM::retrySystemSetup() {
    if (!state().systemSetupFailure || state().isProcessing) return;
    changeState([](State& s) { s.systemSetupFailure.reset(); });
    advance();
}

void SetupWizardVM::continueWithoutFailedProtection() {
    const auto failure = state().systemSetupFailure;
    if (!failure || state().isProcessing) return;
    std::string names;
    for (const auto& name : failure->protections) names += (names.empty() ? "" : ", ") + name;
    appLog().log("systemSetup: continuing without " + names);
    const bool mdm = state().installMethod == InstallMethod::mdm;
    changeState([&](State& s) {
        for (const auto& name : failure->protections)
            if (std::ranges::find(s.protectionsSkipped, name) == s.protectionsSkipped.end())
                s.protectionsSkipped.push_back(name);
        s.systemSetupFailure.reset();
        // The quick route still has its extensions to start.
        s.isProcessing = mdm;
    });
    runSystemSetup(mdm, true);
}

std::optional<bool> SetupWizardVM::familyDNSOn() const {
    if (std::ranges::find(state().protectionsSkipped, "Family DNS") != state().protectionsSkipped.end()) return false;
    const auto status = appState().daemonClient().status();
    if (!status) return std::nullopt;
    return status->isFamilyDNSHealthy;
}

void SetupWizardVM::runSystemSetup(bool mdm, bool installed) {
    auto run = std::make_shared<SetupRun>();
    run->mdm = mdm;
    // This run's steps go on only while it is the wizard's run under way
    // (its own token: the steps hold `run` itself strongly).
    systemSetupRun_ = std::make_shared<int>(0);
    std::weak_ptr<void> life = systemSetupRun_;
    DaemonClient* client = &appState().daemonClient();
    const auto now = [this] { return unixSeconds(clock()); };
    const auto since = [now](double start) { return decimals(now() - start, 3); };
    auto log = [this](const std::string& line) { appLog().log(line); };

    auto activation = [this](bool security, std::function<void(std::optional<std::string>)> done) {
        activateExtension(security, std::move(done));
    };
    auto recover = [this](const std::string& source, std::function<void(bool)> done) {
        recoverBinding(source, std::move(done));
    };

    // Step 9: the heartbeat gate.
    auto gate = [this, life, log](bool accepted) {
        auto finishGate = [this, life, log, accepted](bool live) {
            if (!life.lock()) return;
            if (live) {
                log("systemSetup: MDM \u2014 Siftwall heartbeat confirmed, filter is live");
                changeState([](State& s) {
                    s.systemSetupDone = true;
                    s.isProcessing = false;
                    ++s.currentStep;
                });
            } else {
                log("systemSetup: MDM \u2014 filter not live (accepted=" + boolText(accepted) +
                    ") \u2014 gating advance, surfacing retry");
                changeState([](State& s) {
                    s.mdmFilterVerifyFailed = true;
                    s.isProcessing = false;
                });
            }
        };
        if (accepted) waitForFilterHeartbeat(kFilterHeartbeatTimeout, finishGate);
        else finishGate(false);
    };

    // Step 8: the security extension.
    auto security = [this, life, log, now, since, activation, gate](bool accepted) {
        const double start = now();
        log("systemSetup: T_security_activate_start=" + decimals(start, 3));
        activation(true, [this, life, log, now, since, start, gate, accepted](std::optional<std::string> error) {
            if (!life.lock()) return;
            if (error) {
                log("systemSetup: MDM mode \u2014 security activation failed: " + *error);
                if (!state().errorMessage) {
                    changeState([&](State& s) { s.errorMessage = activationFailedText(true, *error); });
                }
            }
            log("systemSetup: T_security_activate_end=" + decimals(now(), 3) + " elapsed=" + since(start) +
                "s \u2014 activation requests submitted");
            gate(accepted);
        });
    };

    // Step 7: the filter's binding.
    auto bind = [life, log, now, since, recover, security] {
        const double start = now();
        log("systemSetup: T_filter_bind_start=" + decimals(start, 3) +
            " \u2014 calling recoverFilterBinding() \u2014 DIALOG should appear next");
        recover("mdm_setup", [life, log, now, since, start, security](bool accepted) {
            if (!life.lock()) return;
            log("systemSetup: T_filter_bind_end=" + decimals(now(), 3) + " elapsed=" + since(start) +
                "s \u2014 recoverFilterBinding returned accepted=" + boolText(accepted));
            security(accepted);
        });
    };

    // Step 6: the filter extension.
    auto filter = [this, life, log, now, since, activation, bind] {
        const double start = now();
        log("systemSetup: T_filter_activate_start=" + decimals(start, 3) + " \u2014 calling installSiftwall()");
        activation(false, [this, life, log, now, since, start, bind](std::optional<std::string> error) {
            if (!life.lock()) return;
            if (error) {
                log("systemSetup: MDM mode \u2014 filter activation failed: " + *error);
                changeState([&](State& s) { s.errorMessage = activationFailedText(false, *error); });
            }
            log("systemSetup: T_filter_activate_end=" + decimals(now(), 3) + " elapsed=" + since(start) +
                "s \u2014 installSiftwall() returned");
            bind();
        });
    };

    // Steps 4 and 5: the manual route ends; the quick one waits for policies.
    auto afterInstall = [this, life, log, now, since, filter, run] {
        if (!run->mdm) {
            changeState([](State& s) {
                s.systemSetupDone = true;
                s.isProcessing = false;
                ++s.currentStep;
            });
            return;
        }
        if (!profileDeliversPolicies()) {
            // The background service wrote the policies during installProtections.
            log("systemSetup: policies written by the background service \u2014 no profile to wait for");
            filter();
            return;
        }
        const double start = now();
        log("systemSetup: T_phaseB_start=" + decimals(start, 3) +
            " \u2014 waiting for Phase-B policies profile (timeout=300s)");
        waitForPoliciesInstalled(kPoliciesTimeout, [life, log, now, since, start, filter](bool installed) {
            if (!life.lock()) return;
            const std::string mark = "systemSetup: T_phaseB_end=" + decimals(now(), 3) + " elapsed=" + since(start);
            log(installed ? mark + "s \u2014 policies profile installed; sysex activation will be silent"
                          : mark + "s \u2014 TIMED OUT waiting for policies profile; submitting activation anyway");
            filter();
        });
    };

    // Step 3: installProtections.
    auto install = [this, life, log, afterInstall, client, run] {
        log("systemSetup: calling installProtections");
        SetupRequest request;
        request.action = SetupAction::installProtections;
        client->setup(request, std::nullopt, [this, life, log, afterInstall, run](DaemonClient::Result<SetupResponse> reply) {
            if (!life.lock()) return;
            if (!reply) {
                const std::string description = reply.error().localizedDescription();
                log("systemSetup: daemon error: " + description);
                changeState([&](State& s) {
                    s.errorMessage = "Daemon error: " + description;
                    s.isProcessing = false;
                });
                return;
            }
            changeState([&](State& s) {
                s.systemSetupHadErrors = !reply->success;
                s.systemSetupFailure.reset();
            });
            if (reply->success) {
                log("systemSetup: installProtections succeeded");
            } else {
                const std::string why = reply->error.value_or("unknown");
                log("systemSetup: installProtections failed: " + why);
                // On either route the step says what failed and waits: Try
                // again, or go on without it. Nothing after it claims it is
                // on, and no later step starts before the parent picks.
                changeState([&](State& s) {
                    s.systemSetupFailure = protectionFailure(why);
                    s.systemSetupDone = false;
                    s.isProcessing = false;
                });
                return;
            }
            afterInstall();
        });
    };

    if (installed) {
        afterInstall();
        return;
    }
    // Steps 1 and 2: the daemon reachable, with five 2-second retries.
    if (client->isConnected()) {
        install();
        return;
    }
    log("systemSetup: daemon not connected, waiting");
    auto retry = std::make_shared<std::function<void()>>();
    *retry = [this, life, log, run, install, retry, client] {
        executor()->postAfter(2s, [this, life, log, run, install, retry, client] {
            if (!life.lock()) {
                *retry = nullptr;
                return;
            }
            ++run->attempt;
            client->refreshStatus([this, life, log, run, install, retry, client] {
                if (!life.lock()) {
                    *retry = nullptr;
                    return;
                }
                if (client->isConnected()) {
                    log("systemSetup: daemon connected after " + std::to_string(run->attempt) + " retries");
                    *retry = nullptr;
                    install();
                    return;
                }
                if (run->attempt < kDaemonRetries) {
                    (*retry)();
                    return;
                }
                log("systemSetup: daemon not reachable after retries");
                *retry = nullptr;
                changeState([](State& s) {
                    s.errorMessage = phrase(Phrase::daemonNotRunning);
                    s.isProcessing = false;
                });
            });
        });
    };
    (*retry)();
}

void SetupWizardVM::retryMDMFilterBinding() {
    changeState([](State& s) {
        s.mdmFilterVerifyFailed = false;
        s.isProcessing = true;
    });
    auto recover = setup_.recoverFilterBinding;
    if (!recover) {
        recover = [](const std::string& source, std::function<void(bool)> done) {
            ContentFilterManager::shared().recoverFilterBinding(source, std::move(done));
        };
    }
    std::weak_ptr<void> life = lifetime();
    recover("mdm_setup_retry", [this, life](bool accepted) {
        if (!life.lock()) return;
        appLog().log("systemSetup: MDM retry \u2014 filter dialog accepted=" + boolText(accepted));
        auto finish = [this, life](bool live) {
            if (!life.lock()) return;
            if (live) {
                appLog().log("systemSetup: MDM retry \u2014 heartbeat confirmed, advancing");
                // What went wrong on the way is over: the next step shows no
                // red line of this one.
                changeState([](State& s) {
                    s.errorMessage.reset();
                    s.isProcessing = false;
                    s.systemSetupDone = true;
                    ++s.currentStep;
                });
            } else {
                appLog().log("systemSetup: MDM retry \u2014 still no heartbeat, surfacing retry again");
                changeState([](State& s) {
                    s.isProcessing = false;
                    s.mdmFilterVerifyFailed = true;
                });
            }
        };
        if (accepted) waitForFilterHeartbeat(kFilterHeartbeatTimeout, finish);
        else finish(false);
    });
}

}  // namespace mirelane
