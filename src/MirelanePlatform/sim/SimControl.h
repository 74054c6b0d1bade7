#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirelane::simcontrol {

// The simulated facilities that a shell user may want to drive take their
// scripted answers from "<root>/var/db/mirelane/sim/<facility>.json", read
// afresh at each call (a missing file leaves the sim's own defaults), and
// append what they did to "<facility>.log" beside it, so that a sandbox
// daemon can be driven with a text editor and watched with tail.

// <root>/var/db/mirelane/sim
std::filesystem::path folder();
std::filesystem::path scriptPath(std::string_view facility);
std::filesystem::path logPath(std::string_view facility);

// The script's text; nothing when the file is missing or unreadable (an
// unreadable file is noted in the facility's log once per reading).
std::optional<std::string> readScript(std::string_view facility);

// Appends "<UTC time> <line>\n" to the facility's log with one write. Under
// a sandbox root the folder is created when missing; on the real root the
// log is written only where the folder already exists, so a sim never
// litters a real system.
void appendLog(std::string_view facility, std::string_view line);

}  // namespace mirelane::simcontrol
