#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MirelanePlatform/DnsSettings.h"

namespace mirelane {

class ProcessRunner;

// The resolvers of each network link through systemd-resolved's resolvectl.
// A link stands for a network service; the loopback link "lo" is never one.
// Setting an empty list reverts the link to the resolvers it obtains
// automatically ("resolvectl revert").
class LinuxDnsSettings final : public DnsSettings {
public:
    // The tool invocations, kept as data. "{link}" is replaced by the link's
    // name and "{servers}" by one argument per address.
    struct Table {
        std::vector<std::string> list;       // prints "Link <n> (<name>): <servers>" per link
        std::vector<std::string> query;      // the same line for one link
        std::vector<std::string> set;
        std::vector<std::string> automatic;

        // The invocations of the resolvectl at `tool`.
        static Table resolvectl(const std::string& tool = "/usr/bin/resolvectl");
    };

    explicit LinuxDnsSettings(ProcessRunner& runner, Table table = Table::resolvectl());

    std::expected<std::vector<std::string>, std::string> services() override;
    std::expected<void, std::string> setServers(const std::string& service,
                                                const std::vector<std::string>& servers) override;
    std::expected<std::vector<std::string>, std::string> currentServers(const std::string& service) override;

    // One "Link <n> (<name>): <servers>" line read into (name, servers);
    // nothing for a line of another form ("Global: ...").
    struct LinkLine {
        std::string name;
        std::vector<std::string> servers;
    };
    static std::optional<LinkLine> parseLinkLine(std::string_view line);

private:
    std::expected<std::string, std::string> run(const std::vector<std::string>& invocation, const std::string& link,
                                                const std::vector<std::string>& servers);

    ProcessRunner& runner_;
    Table table_;
};

}  // namespace mirelane
