#include "MirelanePlatform/sim/SimDnsSettings.h"

#include <nlohmann/json.hpp>

#include "MirelaneApple/coding/JSONParse.h"
#include "MirelanePlatform/sim/SimControl.h"

namespace mirelane {

namespace {

// The file's script, parsed; null when there is none or it is not an object.
nlohmann::json script() {
    const auto text = simcontrol::readScript(SimDnsSettings::kFacility);
    if (!text) return nullptr;
    auto parsed = parseJSON(*text);
    if (!parsed || !parsed->is_object()) {
        simcontrol::appendLog(SimDnsSettings::kFacility, "script is not a JSON object; ignored");
        return nullptr;
    }
    return std::move(*parsed);
}

std::optional<std::vector<std::string>> textList(const nlohmann::json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> list;
    for (const auto& item : value)
        if (item.is_string()) list.push_back(item.get<std::string>());
    return list;
}

// The member `key` of the object `member` of the script, for `service`.
const nlohmann::json* scripted(const nlohmann::json& s, const char* member, const std::string& service) {
    if (!s.is_object()) return nullptr;
    const auto table = s.find(member);
    if (table == s.end() || !table->is_object()) return nullptr;
    const auto entry = table->find(service);
    return entry == table->end() ? nullptr : &*entry;
}

std::string joined(const std::vector<std::string>& servers) {
    if (servers.empty()) return "empty";
    std::string out;
    for (const auto& s : servers) out += (out.empty() ? "" : " ") + s;
    return out;
}

}  // namespace

SimDnsSettings::SimDnsSettings() : services_{"Wi-Fi", "Ethernet"} {}

std::expected<std::vector<std::string>, std::string> SimDnsSettings::services() {
    const auto s = script();
    if (s.is_object())
        if (const auto list = s.find("services"); list != s.end())
            if (auto names = textList(*list)) return *names;
    std::lock_guard lock(mutex_);
    if (!listingFailure_.empty()) return std::unexpected(listingFailure_);
    return services_;
}

void SimDnsSettings::setListingFailure(std::string output) {
    std::lock_guard lock(mutex_);
    listingFailure_ = std::move(output);
}

std::expected<void, std::string> SimDnsSettings::setServers(const std::string& service,
                                                            const std::vector<std::string>& servers) {
    const auto s = script();
    std::optional<std::string> failure;
    if (const auto* f = scripted(s, "failures", service); f && f->is_string()) failure = f->get<std::string>();
    {
        std::lock_guard lock(mutex_);
        if (!failure)
            if (auto it = failures_.find(service); it != failures_.end()) failure = it->second;
        if (!failure) {
            servers_[service] = servers;
            ++sets_;
        }
    }
    if (failure) {
        simcontrol::appendLog(kFacility, "setdnsservers " + service + " " + joined(servers) + " refused: " + *failure);
        return std::unexpected(*failure);
    }
    simcontrol::appendLog(kFacility, "setdnsservers " + service + " " + joined(servers));
    return {};
}

std::expected<std::vector<std::string>, std::string> SimDnsSettings::currentServers(const std::string& service) {
    const auto s = script();
    if (const auto* answer = scripted(s, "servers", service))
        if (auto list = textList(*answer)) return *list;
    std::lock_guard lock(mutex_);
    if (auto it = queryFailures_.find(service); it != queryFailures_.end()) return std::unexpected(it->second);
    if (auto it = servers_.find(service); it != servers_.end()) return it->second;
    return std::vector<std::string>{};
}

void SimDnsSettings::setServices(std::vector<std::string> services) {
    std::lock_guard lock(mutex_);
    services_ = std::move(services);
}

void SimDnsSettings::setFailure(const std::string& service, std::string output) {
    std::lock_guard lock(mutex_);
    if (output.empty()) {
        failures_.erase(service);
    } else {
        failures_[service] = std::move(output);
    }
}

void SimDnsSettings::setQueryFailure(const std::string& service, std::string output) {
    std::lock_guard lock(mutex_);
    if (output.empty()) {
        queryFailures_.erase(service);
    } else {
        queryFailures_[service] = std::move(output);
    }
}

void SimDnsSettings::changeBehindTheBack(const std::string& service, std::vector<std::string> servers) {
    std::lock_guard lock(mutex_);
    servers_[service] = std::move(servers);
}

std::map<std::string, std::vector<std::string>> SimDnsSettings::servers() const {
    std::lock_guard lock(mutex_);
    return servers_;
}

int SimDnsSettings::setCount() const {
    std::lock_guard lock(mutex_);
    return sets_;
}

}  // namespace mirelane
