#pragma once

// The front application as the Mac's console backend asks for it: the
// application-session tool lsappinfo, run twice (the front session's serial
// number, then its bundle identifier). Linux has no lsappinfo; the parsers
// are the Mac backend's own and are kept here, tested, with the procedure.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirelane {

class ProcessRunner;

namespace macfrontapp {

inline constexpr std::string_view kTool = "/usr/bin/lsappinfo";
// A tool that has not answered by then is killed (with its process group)
// and the answer is none.
inline constexpr std::chrono::milliseconds kToolLimit{5000};

// The output of `lsappinfo front`: the serial number (ASN) of the front
// session; none when empty or "(no front application)".
std::optional<std::string> parseFrontOutput(std::string_view output);
// The output of `lsappinfo info -only bundleid <ASN>`: the value after the
// first "=", without one pair of enclosing double quotes; none when there is
// no "=" or the value is empty.
std::optional<std::string> parseInfoOutput(std::string_view output);

// Runs the tool with the arguments: its standard output when it exited with
// status 0 within the limit and printed UTF-8; none otherwise.
std::optional<std::string> runTool(ProcessRunner& runner, const std::filesystem::path& tool,
                                   const std::vector<std::string>& arguments,
                                   std::chrono::milliseconds limit = kToolLimit);

// The whole procedure: the front application's bundle identifier, or none;
// both runs together take at most `limit`.
std::optional<std::string> frontApplicationBundleId(ProcessRunner& runner,
                                                    const std::filesystem::path& tool = std::filesystem::path(kTool),
                                                    std::chrono::milliseconds limit = kToolLimit);

}  // namespace macfrontapp
}  // namespace mirelane
