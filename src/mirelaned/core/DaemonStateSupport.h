#pragma once

// Helpers shared by the daemon state's source files (not a public interface).

#include <string>

namespace mirelane {

class SystemLogger;

// The state's system log: subsystem "local.mirelane.daemon", category "state".
const SystemLogger& stateLog();

// A new random UUID in its standard upper-case text form.
std::string newUUIDString();

}  // namespace mirelane
