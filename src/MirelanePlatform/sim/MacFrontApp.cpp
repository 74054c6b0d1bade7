#include "MirelanePlatform/sim/MacFrontApp.h"

#include <unicode/utf8.h>

#include <chrono>

#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelaneSharedCore/UTF8.h"

namespace mirelane::macfrontapp {

namespace {

std::string_view trimmed(std::string_view s) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::optional<std::string> parseFrontOutput(std::string_view output) {
    const auto asn = trimmed(output);
    if (asn.empty() || asn == "(no front application)") return std::nullopt;
    return std::string(asn);
}

std::optional<std::string> parseInfoOutput(std::string_view output) {
    const auto line = trimmed(output);
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    auto value = trimmed(line.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.empty()) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> runTool(ProcessRunner& runner, const std::filesystem::path& tool,
                                   const std::vector<std::string>& arguments, std::chrono::milliseconds limit) {
    ProcessRequest request;
    request.argv.push_back(tool.string());
    request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
    request.timeout = limit;
    // Its standard error is never read: whatever it writes there is discarded.
    request.maxOutputBytes = 64u << 10;
    const auto result = runner.run(request);
    if (!result || !result->succeeded()) return std::nullopt;
    if (!isValidUTF8(result->standardOutput)) return std::nullopt;
    return result->standardOutput;
}

std::optional<std::string> frontApplicationBundleId(ProcessRunner& runner, const std::filesystem::path& tool,
                                                    std::chrono::milliseconds limit) {
    // One limit for both runs, so a caller is never held longer than it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto front = runTool(runner, tool, {"front"}, limit);
    if (!front) return std::nullopt;
    const auto asn = parseFrontOutput(*front);
    if (!asn) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
    const auto info = runTool(runner, tool, {"info", "-only", "bundleid", *asn}, left);
    if (!info) return std::nullopt;
    return parseInfoOutput(*info);
}

}  // namespace macfrontapp
