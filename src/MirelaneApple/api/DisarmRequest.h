#pragma once

// The body of POST /disarm: start or end competition mode.

#include <cstdint>
#include <optional>

#include "MirelaneApple/coding/RecordCoding.h"

namespace mirelane {

struct DisarmRequest {
    bool enabled = false;
    std::optional<std::int64_t> durationMinutes;

    // How long competition mode lasts when the request starts it.
    static constexpr std::int64_t defaultDurationMinutes = 360;
    std::int64_t effectiveDurationMinutes() const {
        return durationMinutes.value_or(defaultDurationMinutes);
    }
};

MIRELANE_DECLARE_CODABLE(DisarmRequest);

}  // namespace mirelane
