#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "MirelanePlatform/PlatformError.h"

namespace mirelane {

// The network content filter's saved configuration: saving it enabled is what
// switches the filter on for the whole machine (and what makes the system ask
// the user to allow it).
struct FilterProviderConfiguration {
    bool filterSockets = false;
    bool filterPackets = false;

    bool operator==(const FilterProviderConfiguration&) const = default;
};

struct FilterConfig {
    bool enabled = false;
    // None until a provider configuration has been saved.
    std::optional<FilterProviderConfiguration> provider;
    std::string description;  // the localized description shown in Settings

    bool operator==(const FilterConfig&) const = default;
};

inline constexpr const char* kFilterErrorDomain = "NEFilterErrorDomain";

// The codes of the filter configuration's error domain.
namespace filtercode {
inline constexpr std::int64_t configurationInvalid = 1;
inline constexpr std::int64_t configurationDisabled = 2;
inline constexpr std::int64_t configurationStale = 3;
inline constexpr std::int64_t configurationCannotBeRemoved = 4;
inline constexpr std::int64_t configurationPermissionDenied = 5;
inline constexpr std::int64_t configurationInternalError = 6;
}  // namespace filtercode

// The system's store of the filter configuration (the shared filter
// manager's preferences). Every call returns at once; its answer arrives
// once, on a thread of the backend's, possibly before the call returns.
class FilterConfigStore {
public:
    // Posted through the notification centre after a save or removal took
    // effect: the content filter binds itself again, as a provider the system
    // restarts does.
    static constexpr std::string_view kChangedNotification = "local.mirelane.filter.configuration.changed";

    using LoadDone = std::function<void(std::expected<FilterConfig, PlatformError>)>;
    using Done = std::function<void(std::optional<PlatformError>)>;

    virtual ~FilterConfigStore() = default;

    // The saved configuration; one never saved loads as a disabled one
    // without a provider configuration.
    virtual void load(LoadDone done) = 0;
    // Saves `config` (the user may be asked first; a refusal is an error).
    virtual void save(const FilterConfig& config, Done done) = 0;
    // Removes the saved configuration.
    virtual void remove(Done done) = 0;
};

}  // namespace mirelane
