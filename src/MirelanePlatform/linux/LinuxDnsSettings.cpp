#include "MirelanePlatform/linux/LinuxDnsSettings.h"

#include <optional>

#include "MirelanePlatform/base/ProcessRunner.h"

namespace mirelane {

namespace {

std::string_view trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto lf = text.find('\n');
        out.push_back(text.substr(0, lf));
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    return out;
}

// A link name taken from outside goes to the tool as an argument: one that
// could read as an option, or holds a separator, is not a link.
bool isLinkName(std::string_view name) {
    return !name.empty() && name.front() != '-' &&
           name.find_first_of(" \t\r\n/") == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

LinuxDnsSettings::Table LinuxDnsSettings::Table::resolvectl(const std::string& tool) {
    return Table{.list = {tool, "dns"},
                 .query = {tool, "dns", "{link}"},
                 .set = {tool, "dns", "{link}", "{servers}"},
                 .automatic = {tool, "revert", "{link}"}};
}

LinuxDnsSettings::LinuxDnsSettings(ProcessRunner& runner, Table table) : runner_(runner), table_(std::move(table)) {}

std::optional<LinuxDnsSettings::LinkLine> LinuxDnsSettings::parseLinkLine(std::string_view line) {
    line = trimmed(line);
    if (!line.starts_with("Link ")) return std::nullopt;
    const auto open = line.find('(');
    const auto close = line.find("):", open == std::string_view::npos ? 0 : open);
    if (open == std::string_view::npos || close == std::string_view::npos) return std::nullopt;
    LinkLine out;
    out.name = std::string(line.substr(open + 1, close - open - 1));
    std::string_view rest = line.substr(close + 2);
    while (!rest.empty()) {
        rest = trimmed(rest);
        if (rest.empty()) break;
        const auto space = rest.find_first_of(" \t");
        std::string_view token = rest.substr(0, space);
        // "1.1.1.3#family.example" names the server for TLS: the address is before '#'.
        token = token.substr(0, token.find('#'));
        if (!token.empty()) out.servers.emplace_back(token);
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space);
    }
    return out;
}

std::expected<std::string, std::string> LinuxDnsSettings::run(const std::vector<std::string>& invocation,
                                                              const std::string& link,
                                                              const std::vector<std::string>& servers) {
    ProcessRequest request;
    for (const auto& arg : invocation) {
        if (arg == "{link}") {
            request.argv.push_back(link);
        } else if (arg == "{servers}") {
            request.argv.insert(request.argv.end(), servers.begin(), servers.end());
        } else {
            request.argv.push_back(arg);
        }
    }
    const std::string tool = request.argv.empty() ? std::string() : request.argv.front();
    const std::string name = tool.substr(tool.rfind('/') + 1);
    auto result = runner_.run(request);
    if (!result) return std::unexpected(name + " failed to launch: " + result.error().message());
    if (result->succeeded()) return std::move(result->standardOutput);
    if (!result->standardError.empty()) return std::unexpected(result->standardError);
    if (result->timedOut) return std::unexpected(name + " did not finish in time.");
    return std::unexpected(name + " exited with status " + std::to_string(result->exitStatus) + ".");
}

std::expected<std::vector<std::string>, std::string> LinuxDnsSettings::services() {
    auto output = run(table_.list, {}, {});
    if (!output) return std::unexpected(output.error());
    std::vector<std::string> names;
    for (const auto line : lines(*output)) {
        const auto link = parseLinkLine(line);
        if (!link || link->name == "lo" || !isLinkName(link->name)) continue;
        names.push_back(link->name);
    }
    return names;
}

std::expected<void, std::string> LinuxDnsSettings::setServers(const std::string& service,
                                                              const std::vector<std::string>& servers) {
    if (!isLinkName(service)) return std::unexpected("not a network link: " + service);
    for (const auto& server : servers)
        if (server.empty() || server.front() == '-') return std::unexpected("not a resolver address: " + server);
    // The link's own DNS is replaced for both address families: the family
    // resolvers bring their IPv6 addresses, so an IPv6-only link keeps DNS.
    auto done = run(servers.empty() ? table_.automatic : table_.set, service, withFamilyIPv6(servers));
    if (!done) return std::unexpected(done.error());
    return {};
}

std::expected<std::vector<std::string>, std::string> LinuxDnsSettings::currentServers(const std::string& service) {
    if (!isLinkName(service)) return std::unexpected("not a network link: " + service);
    auto output = run(table_.query, service, {});
    if (!output) return std::unexpected(output.error());
    for (const auto line : lines(*output))
        if (auto link = parseLinkLine(line); link && link->name == service) return link->servers;
    return std::unexpected("no resolver line for " + service + " in: " + std::string(trimmed(*output)));
}

}  // namespace mirelane
