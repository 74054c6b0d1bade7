#include "MirelanePlatform/sim/SimNetworkRoutes.h"

#include <nlohmann/json.hpp>

#include "MirelanePlatform/sim/SimControl.h"

namespace mirelane {

struct SimNetworkRoutes::Shared {
    std::mutex mutex;
    std::map<RouteFamily, std::optional<std::string>> reports;
    std::vector<std::string> owners;
    std::map<int, std::function<void()>> watchers;
    int nextWatcher = 0;
};

class SimNetworkRoutes::SimWatch final : public NetworkRoutes::Watch {
public:
    SimWatch(std::weak_ptr<Shared> shared, int id) : shared_(std::move(shared)), id_(id) {}
    ~SimWatch() override {
        if (auto shared = shared_.lock()) {
            std::lock_guard lock(shared->mutex);
            shared->watchers.erase(id_);
        }
    }

private:
    std::weak_ptr<Shared> shared_;
    int id_;
};

namespace {

nlohmann::json script() {
    const auto text = simcontrol::readScript(SimNetworkRoutes::kFacility);
    if (!text) return nullptr;
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (!parsed.is_object()) {
        simcontrol::appendLog(SimNetworkRoutes::kFacility, "script is not a JSON object; ignored");
        return nullptr;
    }
    return parsed;
}

}  // namespace

SimNetworkRoutes::SimNetworkRoutes() : shared_(std::make_shared<Shared>()) {}
SimNetworkRoutes::~SimNetworkRoutes() = default;

std::optional<DefaultRoute> SimNetworkRoutes::defaultRoute(RouteFamily family) {
    const auto s = script();
    const char* member = family == RouteFamily::inet ? "inet" : "inet6";
    if (s.is_object())
        if (const auto it = s.find(member); it != s.end() && it->is_string())
            return parseRouteReport(it->get<std::string>());
    std::lock_guard lock(shared_->mutex);
    const auto& report = shared_->reports[family];
    if (!report) return std::nullopt;
    return parseRouteReport(*report);
}

std::unique_ptr<NetworkRoutes::Watch> SimNetworkRoutes::watch(std::function<void()> onChange) {
    std::lock_guard lock(shared_->mutex);
    const int id = shared_->nextWatcher++;
    shared_->watchers[id] = std::move(onChange);
    return std::make_unique<SimWatch>(shared_, id);
}

std::vector<std::string> SimNetworkRoutes::tunnelOwners() {
    const auto s = script();
    if (s.is_object()) {
        if (const auto it = s.find("owners"); it != s.end() && it->is_array()) {
            std::vector<std::string> lines;
            for (const auto& line : *it)
                if (line.is_string()) lines.push_back(line.get<std::string>());
            return lines;
        }
    }
    std::lock_guard lock(shared_->mutex);
    return shared_->owners;
}

void SimNetworkRoutes::setRouteReport(RouteFamily family, std::optional<std::string> report) {
    std::lock_guard lock(shared_->mutex);
    shared_->reports[family] = std::move(report);
}

void SimNetworkRoutes::setOwners(std::vector<std::string> lines) {
    std::lock_guard lock(shared_->mutex);
    shared_->owners = std::move(lines);
}

void SimNetworkRoutes::announceChange() {
    std::vector<std::function<void()>> watchers;
    {
        std::lock_guard lock(shared_->mutex);
        for (const auto& [id, fn] : shared_->watchers) watchers.push_back(fn);
    }
    for (const auto& fn : watchers) fn();
}

}  // namespace mirelane
