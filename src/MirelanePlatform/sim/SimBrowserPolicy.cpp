#include "MirelanePlatform/sim/SimBrowserPolicy.h"

#include "MirelanePlatform/base/Files.h"

namespace mirelane {

std::expected<void, std::string> SimBrowserPolicy::writeManagedPreferences(std::string_view plist) {
    {
        std::lock_guard lock(mutex_);
        if (failure_) {
            std::string text = std::move(*failure_);
            failure_.reset();
            return std::unexpected(text);
        }
    }
    const auto path = managedPreferencesPath();
    if (auto made = files::makeDirectories(path.parent_path()); !made) return std::unexpected(made.error().message());
    if (auto written = files::writeFileAtomically(path, plist, 0644); !written) {
        return std::unexpected(written.error().message());
    }
    std::lock_guard lock(mutex_);
    ++reloads_;
    return {};
}

void SimBrowserPolicy::failNext(std::string text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
}

int SimBrowserPolicy::reloadCount() const {
    std::lock_guard lock(mutex_);
    return reloads_;
}

}  // namespace mirelane
