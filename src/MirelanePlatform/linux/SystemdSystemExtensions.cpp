#include "MirelanePlatform/linux/SystemdSystemExtensions.h"

#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/linux/LinuxServiceManager.h"
#include "MirelanePlatform/sim/SimSystemExtensions.h"

namespace mirelane {

namespace {

// How long a person may take over polkit's prompt.
constexpr auto kApprovalLimit = std::chrono::minutes(5);

SysextRequestEvent failure(const std::string& text, int code = 1) {
    SysextRequestEvent event;
    event.kind = SysextRequestEvent::Kind::failed;
    event.error = text;
    event.errorCode = code;
    return event;
}

SysextRequestEvent finished() {
    SysextRequestEvent event;
    event.kind = SysextRequestEvent::Kind::finishedWithResult;
    event.result = 0;
    return event;
}

// One variable of a unit's "Environment=" value (space-separated
// assignments, as systemctl show prints them).
std::string environmentValue(const std::string& environment, std::string_view name) {
    std::string_view rest = environment;
    while (!rest.empty()) {
        const auto end = rest.find(' ');
        const std::string_view item = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (item.size() > name.size() && item.starts_with(name) && item[name.size()] == '=') {
            return std::string(item.substr(name.size() + 1));
        }
    }
    return {};
}

}  // namespace

SystemdSystemExtensions::SystemdSystemExtensions(const LinuxServiceManager& services) : services_(services) {}

SystemdSystemExtensions::~SystemdSystemExtensions() {
    std::vector<Request> running;
    {
        std::lock_guard lock(mutex_);
        running.swap(requests_);
    }
    // Each thread is joined as `running` goes.
}

void SystemdSystemExtensions::answerLater(std::function<void()> work) {
    std::vector<Request> finished;
    auto done = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(mutex_);
        // Finished requests are let go of as new ones come (joined below,
        // outside the lock).
        for (auto it = requests_.begin(); it != requests_.end();) {
            if (it->done->load()) {
                finished.push_back(std::move(*it));
                it = requests_.erase(it);
            } else {
                ++it;
            }
        }
        requests_.push_back(Request{done, std::jthread([done, work = std::move(work)] {
                                        work();
                                        done->store(true);
                                    })});
    }
}

std::filesystem::path SystemdSystemExtensions::hostAppBundle() const { return Paths::appBundle(); }

std::expected<std::vector<SysextProperties>, std::string> SystemdSystemExtensions::installedCopies(
    const std::string& identifier) const {
    const auto unit = LinuxServiceManager::unitOfExtension(identifier);
    if (!unit) return std::vector<SysextProperties>{};
    auto shown = services_.showUnit(*unit, {"LoadState", "UnitFileState", "ActiveState", "Environment"});
    if (!shown) return std::unexpected(shown.error());
    const auto value = [&](const char* key) {
        const auto it = shown->find(key);
        return it == shown->end() ? std::string() : it->second;
    };
    if (value("LoadState") == "not-found") return std::vector<SysextProperties>{};
    const std::string fileState = value("UnitFileState");
    const std::string active = value("ActiveState");
    const bool isEnabled = fileState == "enabled" || fileState == "enabled-runtime";
    const bool isRunning = active == "active" || active == "activating" || active == "reloading";
    if (!isEnabled && !isRunning) return std::vector<SysextProperties>{};
    SysextProperties copy;
    copy.identifier = identifier;
    copy.shortVersion = environmentValue(value("Environment"), "MIRELANE_VERSION");
    copy.version = environmentValue(value("Environment"), "MIRELANE_BUILD");
    copy.bundlePath = "/Applications/Mirelane.app/Contents/Library/SystemExtensions/" + identifier + ".systemextension";
    copy.enabled = isEnabled && isRunning;
    // A unit stopped for good while still enabled is on its way out.
    copy.uninstalling = !isEnabled;
    return std::vector<SysextProperties>{copy};
}

void SystemdSystemExtensions::submitPropertiesRequest(const std::string& identifier, Callback callback) {
    answerLater([this, identifier, callback = std::move(callback)] {
        auto copies = installedCopies(identifier);
        if (!copies) {
            (void)callback(failure("The extension's state could not be read from systemd: " + copies.error()));
            return;
        }
        SysextRequestEvent event;
        event.kind = SysextRequestEvent::Kind::foundProperties;
        event.properties = std::move(*copies);
        (void)callback(event);
    });
}

void SystemdSystemExtensions::submitActivationRequest(const std::string& identifier, Callback callback) {
    const auto unit = LinuxServiceManager::unitOfExtension(identifier);
    if (!unit) {
        (void)callback(failure("No such extension in the app (" + identifier + ").", 4));
        return;
    }
    answerLater([this, unit = *unit, callback = std::move(callback)] {
        // A unit that failed past its start limit (the filter killed again
        // and again) starts again only once its failure is forgotten: the
        // app's repair brings it back.
        if (const auto shown = services_.showUnit(unit, {"ActiveState"});
            shown && shown->contains("ActiveState") && shown->at("ActiveState") == "failed") {
            if (auto reset = services_.systemctl({"reset-failed", unit}, kApprovalLimit); !reset) {
                (void)callback(failure(reset.error()));
                return;
            }
        }
        if (auto done = services_.systemctl({"enable", "--now", unit}, kApprovalLimit); !done) {
            (void)callback(failure(done.error()));
            return;
        }
        (void)callback(finished());
    });
}

void SystemdSystemExtensions::submitDeactivationRequest(const std::string& identifier, Callback callback) {
    const auto unit = LinuxServiceManager::unitOfExtension(identifier);
    if (!unit) {
        (void)callback(failure("No such extension in the app (" + identifier + ").", 4));
        return;
    }
    answerLater([this, unit = *unit, callback = std::move(callback)] {
        if (auto done = services_.systemctl({"disable", "--now", unit}, kApprovalLimit); !done) {
            (void)callback(failure(done.error()));
            return;
        }
        (void)callback(finished());
    });
}

std::expected<std::string, std::string> SystemdSystemExtensions::listText(std::chrono::seconds) {
    std::vector<SysextProperties> all;
    for (const char* identifier : {"local.mirelane.mac.Execwarden", "local.mirelane.mac.Siftwall"}) {
        auto copies = installedCopies(identifier);
        if (!copies) return std::unexpected(copies.error());
        all.insert(all.end(), copies->begin(), copies->end());
    }
    return SimSystemExtensions::listingFor(all);
}

}  // namespace mirelane
