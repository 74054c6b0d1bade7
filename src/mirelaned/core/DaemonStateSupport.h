#pragma once

// Helpers shared by the daemon state's source files (not a public interface).

#include <cstdint>
#include <string>

#include "MirelanePlatform/base/Clock.h"

namespace mirelane {

class SystemLogger;

// The state's system log: subsystem "local.mirelane.daemon", category "state".
const SystemLogger& stateLog();

// A new random UUID in its standard upper-case text form.
std::string newUUIDString();

// The end of a period of `minutes` sent from outside, starting at `now`:
// saturating, and never later than a century from now (a date the state file
// can still hold and read back).
Date expiryAfterMinutes(Date now, std::int64_t minutes);

// a + b, stopping at the ends of the 64-bit range.
std::int64_t addSaturating(std::int64_t a, std::int64_t b);

}  // namespace mirelane
