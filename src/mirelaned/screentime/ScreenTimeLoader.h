#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>

#include "MirelanePlatform/base/Clock.h"

namespace mirelane {

class OpLog;

// What the extension's screen-time snapshot says of the child today.
struct ScreenTimeLoadResult {
    // The chosen user's minutes per app (bundle id -> minutes today).
    struct Minutes {
        std::map<std::string, std::int64_t> appMinutes;
        bool operator==(const Minutes&) const = default;
    };
    // The snapshot is usable, but the child's account is not in it.
    struct KidAbsent {
        bool operator==(const KidAbsent&) const = default;
    };
    // The snapshot is not usable: the front-app tracker has to serve.
    struct FallBack {
        bool operator==(const FallBack&) const = default;
    };
    std::variant<Minutes, KidAbsent, FallBack> outcome;
    bool operator==(const ScreenTimeLoadResult&) const = default;
};

// The daemon's reader of screen_time_knowledgec.json. No state: the file is
// read and judged at every call (the usage source caches the answers). Each
// rejection writes one diagnostic line and falls back.
namespace ScreenTimeLoader {

inline constexpr double kMaxAgeSeconds = 300.0;

// kidUsername: the child account's short name (absent or empty: the user
// with the most minutes).
ScreenTimeLoadResult load(const std::optional<std::string>& kidUsername, const Clock& clock, OpLog& opLog);

}  // namespace ScreenTimeLoader
}  // namespace mirelane
