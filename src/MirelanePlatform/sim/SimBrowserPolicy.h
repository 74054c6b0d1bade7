#pragma once

#include <mutex>
#include <optional>

#include "MirelanePlatform/BrowserPolicy.h"

namespace mirelane {

// Writes the managed-preferences file for real under the filesystem root (the
// diagnostics read it back) and counts the reloads the system would have done.
class SimBrowserPolicy final : public BrowserPolicy {
public:
    std::expected<void, std::string> writeManagedPreferences(std::string_view plist) override;
    std::expected<void, std::string> clearManagedPreferences() override;
    std::expected<std::string, std::string> readManagedPreferences() override;

    // The next write fails with `text` and writes nothing.
    void failNext(std::string text);
    int reloadCount() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> failure_;
    int reloads_ = 0;
};

}  // namespace mirelane
