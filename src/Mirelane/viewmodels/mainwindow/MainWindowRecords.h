#pragma once

// The main window's small records: the removal's summary and the
// system-extension approval banner.

#include <optional>
#include <string>
#include <vector>

namespace mirelane {

// One line of a finished removal's summary; lists tell lines apart by `id`,
// so two steps with the same label stay two lines.
struct UninstallStep {
    // A step with a fresh random identifier.
    static UninstallStep make(std::string label, bool ok, std::optional<std::string> detail = std::nullopt);

    std::string id;  // a UUID
    std::string label;
    bool ok = false;
    std::optional<std::string> detail;
    bool operator==(const UninstallStep&) const = default;
};

struct UninstallSummary {
    std::vector<UninstallStep> steps;
    bool rebootRequired = false;
    bool operator==(const UninstallSummary&) const = default;
};

// The system-extension approval banner the window shows, if any.
struct SysexBannerKind {
    enum class Case { pendingUpdate, pendingFirstInstall, cancelled };
    Case kind = Case::pendingFirstInstall;
    std::string name;        // "Network Filter", "App Launch Guard", or the identifier
    std::string identifier;  // the extension's bundle identifier
    bool operator==(const SysexBannerKind&) const = default;
};

}  // namespace mirelane
