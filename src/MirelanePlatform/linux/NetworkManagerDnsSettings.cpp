#include "MirelanePlatform/linux/NetworkManagerDnsSettings.h"

#include "MirelanePlatform/base/ProcessRunner.h"

namespace mirelane {

namespace {

std::string_view trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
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

std::string unescaped(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        out += text[i];
    }
    return out;
}

// A resolver address goes to the tool inside one argument: one that could
// read as an option or holds a separator is no address.
bool isAddress(std::string_view server) {
    return !server.empty() && server.front() != '-' && server.find_first_of(" \t\r\n,\0", 0, 6) == std::string_view::npos;
}

// A name the service list gives back unchanged (it trims blanks and skips
// names that begin with "*").
bool isPlainName(std::string_view name) {
    return !name.empty() && name.front() != '*' && trimmed(name) == name;
}

}  // namespace

NetworkManagerDnsSettings::Table NetworkManagerDnsSettings::Table::nmcli(const std::string& tool) {
    return Table{
        .running = {tool, "-t", "-f", "RUNNING", "general"},
        .active = {tool, "-t", "-f", "NAME,UUID,TYPE,DEVICE", "connection", "show", "--active"},
        .query = {tool, "-t", "-f", "ipv4.ignore-auto-dns,ipv6.ignore-auto-dns,IP4.DNS,IP6.DNS", "connection", "show",
                  "uuid", "{uuid}"},
        .set = {tool, "connection", "modify", "uuid", "{uuid}", "ipv4.dns", "{ipv4}", "ipv4.ignore-auto-dns", "{ignore4}",
                "ipv6.dns", "{ipv6}", "ipv6.ignore-auto-dns", "{ignore6}"},
        .reapply = {tool, "device", "reapply", "{device}"},
        .up = {tool, "connection", "up", "uuid", "{uuid}"},
    };
}

NetworkManagerDnsSettings::NetworkManagerDnsSettings(ProcessRunner& runner, Table table)
    : runner_(runner), table_(std::move(table)) {}

std::vector<std::string> NetworkManagerDnsSettings::terseFields(std::string_view line) {
    std::vector<std::string> fields(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            fields.back() += line[++i];
        } else if (line[i] == ':') {
            fields.emplace_back();
        } else if (line[i] != '\r') {
            fields.back() += line[i];
        }
    }
    return fields;
}

std::expected<std::string, std::string> NetworkManagerDnsSettings::run(
    const std::vector<std::string>& invocation, const std::map<std::string, std::string>& values) {
    ProcessRequest request;
    for (const auto& arg : invocation) {
        const auto value = values.find(arg);
        request.argv.push_back(value == values.end() ? arg : value->second);
    }
    const std::string tool = request.argv.empty() ? std::string() : request.argv.front();
    const std::string name = tool.substr(tool.rfind('/') + 1);
    auto result = runner_.run(request);
    if (!result) return std::unexpected(name + " failed to launch: " + result.error().message());
    if (result->succeeded()) return std::move(result->standardOutput);
    if (!trimmed(result->standardError).empty()) return std::unexpected(std::string(trimmed(result->standardError)));
    if (result->timedOut) return std::unexpected(name + " did not finish in time.");
    return std::unexpected(name + " exited with status " + std::to_string(result->exitStatus) + ".");
}

bool NetworkManagerDnsSettings::isRunning() {
    const auto output = run(table_.running, {});
    return output && trimmed(*output) == "running";
}

std::expected<std::vector<std::pair<std::string, NetworkManagerDnsSettings::Connection>>, std::string>
NetworkManagerDnsSettings::activeConnections() {
    auto output = run(table_.active, {});
    if (!output) return std::unexpected(output.error());
    struct Row {
        std::string name;
        Connection connection;
    };
    std::vector<Row> rows;
    std::map<std::string, int> uses;
    for (const auto line : lines(*output)) {
        const auto fields = terseFields(line);
        if (fields.size() < 4 || fields[1].empty() || fields[2] == "loopback") continue;
        rows.push_back({fields[0], {fields[1], fields[3]}});
        ++uses[fields[0]];
    }
    std::vector<std::pair<std::string, Connection>> out;
    for (auto& row : rows) {
        const bool byName = isPlainName(row.name) && uses[row.name] == 1;
        out.emplace_back(byName ? row.name : row.connection.uuid, row.connection);
    }
    std::lock_guard lock(mutex_);
    known_.clear();
    for (const auto& [name, connection] : out) known_[name] = connection;
    return out;
}

std::expected<NetworkManagerDnsSettings::Connection, std::string> NetworkManagerDnsSettings::connection(
    const std::string& service) {
    {
        std::lock_guard lock(mutex_);
        if (const auto found = known_.find(service); found != known_.end()) return found->second;
    }
    auto listed = activeConnections();
    if (!listed) return std::unexpected(listed.error());
    for (const auto& [name, connection] : *listed)
        if (name == service) return connection;
    return std::unexpected("no active network connection named " + service);
}

std::expected<std::vector<std::string>, std::string> NetworkManagerDnsSettings::services() {
    auto listed = activeConnections();
    if (!listed) return std::unexpected(listed.error());
    std::vector<std::string> names;
    for (const auto& entry : *listed) names.push_back(entry.first);
    return names;
}

std::expected<void, std::string> NetworkManagerDnsSettings::setServers(const std::string& service,
                                                                       const std::vector<std::string>& servers) {
    std::string ipv4;
    std::string ipv6;
    const auto add = [](std::string& family, std::string_view server) {
        if ((" " + family + " ").find(" " + std::string(server) + " ") != std::string::npos) return;
        if (!family.empty()) family += ' ';
        family += server;
    };
    for (const auto& server : servers)
        if (!isAddress(server)) return std::unexpected("not a resolver address: " + server);
    // IPv6 gets the family resolvers' IPv6 addresses: an IPv6-only network
    // keeps DNS.
    for (const auto& server : withFamilyIPv6(servers)) add(server.find(':') == std::string::npos ? ipv4 : ipv6, server);
    auto target = connection(service);
    if (!target) return std::unexpected(target.error());
    // A family left with no resolver of its own keeps the network's.
    const std::map<std::string, std::string> values = {{"{uuid}", target->uuid},
                                                       {"{device}", target->device},
                                                       {"{ipv4}", ipv4},
                                                       {"{ipv6}", ipv6},
                                                       {"{ignore4}", ipv4.empty() ? "no" : "yes"},
                                                       {"{ignore6}", ipv6.empty() ? "no" : "yes"}};
    if (auto set = run(table_.set, values); !set) return std::unexpected(set.error());
    // A stored change alone waits for the next connection: apply it now.
    std::string reapplyError = "no device";
    if (!target->device.empty()) {
        auto reapplied = run(table_.reapply, values);
        if (reapplied) return {};
        reapplyError = reapplied.error();
    }
    if (auto up = run(table_.up, values); !up)
        return std::unexpected("the change could not be applied (" + reapplyError + "; " + up.error() + ")");
    return {};
}

std::expected<std::vector<std::string>, std::string> NetworkManagerDnsSettings::currentServers(
    const std::string& service) {
    auto target = connection(service);
    if (!target) return std::unexpected(target.error());
    auto output = run(table_.query, {{"{uuid}", target->uuid}});
    if (!output) return std::unexpected(output.error());
    std::optional<std::string> ignore4;
    std::optional<std::string> ignore6;
    std::vector<std::string> servers;
    for (const auto line : lines(*output)) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, colon);
        const std::string value = unescaped(trimmed(line.substr(colon + 1)));
        if (key == "ipv4.ignore-auto-dns") ignore4 = value;
        if (key == "ipv6.ignore-auto-dns") ignore6 = value;
        if ((key.starts_with("IP4.DNS") || key.starts_with("IP6.DNS")) && !value.empty()) servers.push_back(value);
    }
    if (!ignore4) return std::unexpected("no DNS settings for " + service + " in: " + std::string(trimmed(*output)));
    // The network's own resolvers still answer beside any set here.
    if (*ignore4 != "yes" || (ignore6 && *ignore6 != "yes")) return std::vector<std::string>{};
    return servers;
}

}  // namespace mirelane
