#include "MirelanePlatform/sim/SimBrowserPolicy.h"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>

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

std::expected<void, std::string> SimBrowserPolicy::clearManagedPreferences() {
    plist_t dict = plist_new_dict();
    std::unique_ptr<void, void (*)(plist_t)> guard(dict, plist_free);
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(dict, &bin, &length);
    if (!bin) return std::unexpected(std::string("an empty dictionary could not be encoded"));
    const std::string bytes(bin, length);
    std::free(bin);
    return writeManagedPreferences(bytes);
}

std::expected<std::string, std::string> SimBrowserPolicy::readManagedPreferences() {
    // A managed-preferences file is small; anything larger is not ours.
    auto data = files::readFile(managedPreferencesPath(), 4u << 20);
    if (!data) return std::unexpected(data.error().message());
    return std::move(*data);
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
