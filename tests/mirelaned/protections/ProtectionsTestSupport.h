#pragma once

// Helpers for the protections tests: a system-extension framework answered by
// hand, and the diagnostic lines of an operation log.

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "MirelanePlatform/SystemExtensions.h"
#include "MirelanePlatform/base/Paths.h"
#include "mirelaned/core/OpLog.h"
#include "support/FakeClock.h"

namespace mirelane::testing {

// Keeps every request's callback until the test answers it; or, with
// autoAnswer set, answers at once on the caller's thread after moving the
// fake clock on by `cost`.
class ManualExtensions final : public SystemExtensions {
public:
    struct Request {
        std::string identifier;
        Callback callback;
    };

    void submitPropertiesRequest(const std::string& identifier, Callback callback) override {
        std::function<void()> answerNow;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back({identifier, callback});
            if (autoAnswer) {
                auto event = *autoAnswer;
                answerNow = [this, callback, event] {
                    if (clock) clock->advance(cost);
                    callback(event);
                };
            }
        }
        if (answerNow) answerNow();
    }
    std::expected<std::string, std::string> listText(std::chrono::seconds) override {
        std::lock_guard lock(mutex_);
        ++listings;
        if (clock) clock->advance(listingCost);
        return listing;
    }

    std::filesystem::path hostAppBundle() const override { return Paths::applications() / "Mirelane.app"; }

    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Waits (a few seconds at most) until `n` requests have been submitted.
    bool waitForRequests(std::size_t n) const {
        for (int i = 0; i < 500; ++i) {
            if (requests().size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::optional<SysextRequestEvent> autoAnswer;
    FakeClock* clock = nullptr;
    std::chrono::milliseconds cost{0};
    std::chrono::milliseconds listingCost{0};
    std::expected<std::string, std::string> listing = std::unexpected("systemextensionsctl did not finish in time.");
    int listings = 0;

private:
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
};

inline SysextRequestEvent found(std::vector<SysextProperties> properties) {
    SysextRequestEvent e;
    e.kind = SysextRequestEvent::Kind::foundProperties;
    e.properties = std::move(properties);
    return e;
}

inline SysextRequestEvent failedWith(std::string error) {
    SysextRequestEvent e;
    e.kind = SysextRequestEvent::Kind::failed;
    e.error = std::move(error);
    return e;
}

inline SysextProperties execwarden(bool enabled, bool uninstalling = false) {
    SysextProperties p;
    p.identifier = "local.mirelane.mac.Execwarden";
    p.shortVersion = "1.0.1";
    p.version = "421";
    p.enabled = enabled;
    p.uninstalling = uninstalling;
    return p;
}

// The "msg" of every diag_log entry the log holds, oldest first (drained).
inline std::vector<std::string> diagLines(OpLog& log) {
    std::vector<std::string> out;
    for (const auto& line : log.drainAll()) {
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object() && j.value("kind", "") == "diag_log") out.push_back(j.value("msg", ""));
    }
    return out;
}

}  // namespace mirelane::testing
