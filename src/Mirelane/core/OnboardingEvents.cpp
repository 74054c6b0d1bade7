#include "Mirelane/core/OnboardingEvents.h"

#include <uuid/uuid.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "Mirelane/core/UserDefaults.h"
#include "MirelanePlatform/base/HTTPClient.h"
#include "MirelanePlatform/base/ServerURL.h"

namespace mirelane {

namespace {

constexpr std::chrono::seconds kTimeout{5};

std::string newUpperCaseUUID() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_upper(id, text);
    return text;
}

// Whether JSON text can carry the value: no non-finite number anywhere.
bool allFinite(const nlohmann::json& value) {
    if (value.is_number_float()) return std::isfinite(value.get<double>());
    if (value.is_structured()) {
        for (const auto& element : value) {
            if (!allFinite(element)) return false;
        }
    }
    return true;
}

}  // namespace

struct OnboardingEventSender::Impl {
    UserDefaults* defaults = nullptr;
    BundleInfo bundle;
    std::string osVersion;
    std::string serverBaseURL;
    std::function<void(std::function<void()>)> runInBackground;

    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;  // guarded by mutex: posts on the sender's own threads
};

OnboardingEventSender::OnboardingEventSender(Environment environment) : impl_(std::make_shared<Impl>()) {
    impl_->defaults = environment.defaults ? environment.defaults : &UserDefaults::standard();
    impl_->bundle = environment.bundle ? std::move(*environment.bundle) : BundleInfo::main();
    impl_->osVersion = environment.osVersion.empty() ? operatingSystemVersion() : std::move(environment.osVersion);
    impl_->serverBaseURL =
        environment.serverBaseURL.empty() ? productServerBaseURL() : std::move(environment.serverBaseURL);
    while (impl_->serverBaseURL.ends_with('/')) impl_->serverBaseURL.pop_back();
    impl_->runInBackground = std::move(environment.runInBackground);
}

OnboardingEventSender::~OnboardingEventSender() {
    std::unique_lock lock(impl_->mutex);
    impl_->idle.wait(lock, [&] { return impl_->running == 0; });
}

OnboardingEventSender& OnboardingEventSender::shared() {
    // Never destroyed: a post may still be in flight when the app ends.
    static auto* sender = new OnboardingEventSender(Environment{});
    return *sender;
}

std::string OnboardingEventSender::installID() {
    if (auto stored = impl_->defaults->string(kInstallIDKey)) return *stored;
    std::string id = newUpperCaseUUID();
    // A write that fails keeps the identifier for this run only.
    (void)impl_->defaults->setString(kInstallIDKey, id);
    return id;
}

std::string OnboardingEventSender::appVersion() const {
    std::string text = impl_->bundle.shortVersion.value_or("");
    if (impl_->bundle.version && !impl_->bundle.version->empty()) text += " (" + *impl_->bundle.version + ")";
    return text;
}

std::string OnboardingEventSender::osVersion() const { return impl_->osVersion; }

std::string OnboardingEventSender::eventURL() const { return impl_->serverBaseURL + "/api/v1/onboarding/event"; }

std::optional<std::string> OnboardingEventSender::body(const std::string& event, const std::optional<std::string>& step,
                                                       const nlohmann::json* properties) {
    if (properties && (!properties->is_object() || !allFinite(*properties))) return std::nullopt;
    nlohmann::json object = {
        {"install_id", installID()},
        {"platform", "mac"},
        {"event", event},
        {"app_version", appVersion()},
        {"os_version", osVersion()},
    };
    if (step) object["step"] = *step;
    if (properties) object["properties"] = *properties;
    try {
        return object.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // text that is not UTF-8
    }
}

void OnboardingEventSender::send(const std::string& event, const std::optional<std::string>& step,
                                 const nlohmann::json* properties) {
    auto text = body(event, step, properties);
    if (!text) return;
    HTTPClient::Request request;
    request.method = "POST";
    request.url = eventURL();
    request.headers = {{"Content-Type", "application/json"}};
    request.body = std::move(*text);
    request.connectTimeout = kTimeout;
    request.totalTimeout = kTimeout;
    request.maxBodyBytes = 16u << 10;
    auto post = [request = std::move(request)] { (void)HTTPClient::send(request); };
    if (impl_->runInBackground) return impl_->runInBackground(std::move(post));

    {
        std::lock_guard lock(impl_->mutex);
        ++impl_->running;
    }
    auto impl = impl_;
    try {
        std::thread([impl, post = std::move(post)] {
            post();
            std::lock_guard lock(impl->mutex);
            --impl->running;
            impl->idle.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        std::lock_guard lock(impl_->mutex);
        --impl_->running;  // no thread: the event is lost, as any failure
        impl_->idle.notify_all();
    }
}

void sendOnboardingEvent(const std::string& event, const std::optional<std::string>& step,
                         const nlohmann::json* properties) {
    OnboardingEventSender::shared().send(event, step, properties);
}

}  // namespace mirelane
