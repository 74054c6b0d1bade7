#include "MirelanePlatform/CodeSigning.h"

#include "MirelanePlatform/base/ProcessRunner.h"

// How a Mac reads a binary's code hash: the "CDHash=" line of codesign's
// display.
namespace mirelane {

namespace {

constexpr std::size_t kMaxDisplayBytes = 256u << 10;

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::optional<std::string> CodeSigning::cdHashFromCodesignDisplay(std::string_view display) {
    constexpr std::string_view prefix = "CDHash=";
    std::size_t start = 0;
    while (start < display.size()) {
        auto end = display.find('\n', start);
        if (end == std::string_view::npos) end = display.size();
        const auto line = display.substr(start, end - start);
        if (line.starts_with(prefix)) {
            const auto hash = trimmed(line.substr(prefix.size()));
            if (hash.empty()) return std::nullopt;
            return std::string(hash);
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> CodeSigning::codeHashByCodesign(ProcessRunner& runner, const std::filesystem::path& bundle,
                                                           const CodesignTool& tool) {
    ProcessRequest request;
    request.argv = {tool.program.string(), "-dvvv", bundle.string()};
    request.timeout = tool.limit;
    // The display is a few kilobytes; anything much larger is not one.
    request.maxOutputBytes = kMaxDisplayBytes;
    const auto result = runner.run(request);
    if (!result || !result->succeeded()) return std::nullopt;
    if (result->standardError.size() >= kMaxDisplayBytes) return std::nullopt;
    return cdHashFromCodesignDisplay(result->standardError);
}

}  // namespace mirelane
