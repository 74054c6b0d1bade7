#include "mirelaned/core/DaemonStateSupport.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <limits>

#include "MirelanePlatform/base/SystemLog.h"

namespace mirelane {

const SystemLogger& stateLog() {
    static const SystemLogger log("local.mirelane.daemon", "state");
    return log;
}

std::string newUUIDString() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_upper(id, text);
    return text;
}

Date expiryAfterMinutes(Date now, std::int64_t minutes) {
    constexpr std::chrono::seconds kLongest = std::chrono::hours(24 * 36525);
    return std::min(addSaturating(now, minutesToSecondsSaturating(minutes)), addSaturating(now, kLongest));
}

std::int64_t addSaturating(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace mirelane
