#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "Mirelane/core/BundleInfo.h"

namespace mirelane {

class UserDefaults;

// Tells the product's server how a new installation progresses (its first
// launch, the setup wizard's steps): one small JSON object posted once to
// "<server>/api/v1/onboarding/event", the answer never looked at. Every event
// carries an installation identifier kept in the user defaults.
class OnboardingEventSender {
public:
    static constexpr const char* kInstallIDKey = "mirelane.onboarding.install_id";
    static constexpr const char* kFirstLaunchSentKey = "mirelane.onboarding.first_launch_sent";

    struct Environment {
        // none: UserDefaults::standard().
        UserDefaults* defaults = nullptr;
        // none: BundleInfo::main().
        std::optional<BundleInfo> bundle;
        // Empty: operatingSystemVersion().
        std::string osVersion;
        // Empty: productServerBaseURL().
        std::string serverBaseURL;
        // Runs the post off the caller's thread; none: a thread of the sender's own.
        std::function<void(std::function<void()>)> runInBackground;
    };

    explicit OnboardingEventSender(Environment environment);
    // Waits for the posts of its own threads (each ends within 5 seconds).
    ~OnboardingEventSender();
    OnboardingEventSender(const OnboardingEventSender&) = delete;
    OnboardingEventSender& operator=(const OnboardingEventSender&) = delete;

    // The app's sender, created on first use and kept for the whole run.
    static OnboardingEventSender& shared();

    // The stored installation identifier; a new upper-case UUID stored on
    // first use.
    std::string installID();
    // "<short version>" followed by " (<build>)" when the build number is not empty.
    std::string appVersion() const;
    std::string osVersion() const;
    std::string eventURL() const;

    // The body: "install_id", "platform" ("mac"), "event", "app_version",
    // "os_version", then "step" and "properties" when given. Nothing when the
    // properties are not a JSON object JSON text can carry.
    std::optional<std::string> body(const std::string& event, const std::optional<std::string>& step,
                                    const nlohmann::json* properties);

    // Builds the body on the calling thread and hands the post (5 seconds,
    // no retry) to the background; returns at once. Every outcome is ignored.
    void send(const std::string& event, const std::optional<std::string>& step = std::nullopt,
              const nlohmann::json* properties = nullptr);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The shared sender's send.
void sendOnboardingEvent(const std::string& event, const std::optional<std::string>& step = std::nullopt,
                         const nlohmann::json* properties = nullptr);

}  // namespace mirelane
