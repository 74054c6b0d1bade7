#include "MirelanePlatform/NetworkRoutes.h"

namespace mirelane {

namespace {

std::string_view trimmedBlanks(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

// The rest of the first line that begins with `label`, trimmed.
std::optional<std::string> labelled(std::string_view report, std::string_view label) {
    std::size_t start = 0;
    while (start <= report.size()) {
        auto end = report.find('\n', start);
        if (end == std::string_view::npos) end = report.size();
        const std::string_view line = trimmedBlanks(report.substr(start, end - start));
        if (line.starts_with(label)) return std::string(trimmedBlanks(line.substr(label.size())));
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

std::optional<DefaultRoute> NetworkRoutes::parseRouteReport(std::string_view report) {
    auto interface = labelled(report, "interface:");
    if (!interface) return std::nullopt;
    return DefaultRoute{std::move(*interface), labelled(report, "gateway:")};
}

}  // namespace mirelane
