#include "MirelanePlatform/sim/SimFilterConfigStore.h"

#include <nlohmann/json.hpp>

#include "MirelaneApple/coding/JSONParse.h"
#include "MirelanePlatform/NotifyCenter.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/sim/SimControl.h"

namespace mirelane {

namespace {

constexpr std::uint64_t kMaxFileBytes = 1u << 20;
constexpr std::int64_t kMaxDelayMs = 600'000;

std::optional<PlatformError> errorFrom(const nlohmann::json& value, std::int64_t defaultCode) {
    if (!value.is_object()) return std::nullopt;
    PlatformError error{kFilterErrorDomain, defaultCode, "The operation couldn\u2019t be completed."};
    if (const auto code = value.find("code"); code != value.end() && code->is_number_integer())
        error.code = code->get<std::int64_t>();
    if (const auto text = value.find("text"); text != value.end() && text->is_string())
        error.text = text->get<std::string>();
    return error;
}

std::string configLine(const FilterConfig& c) {
    std::string line = std::string("enabled=") + (c.enabled ? "true" : "false");
    if (c.provider)
        line += std::string(" provider=sockets:") + (c.provider->filterSockets ? "on" : "off") +
                ",packets:" + (c.provider->filterPackets ? "on" : "off");
    else
        line += " provider=none";
    return line + " description=\"" + c.description + "\"";
}

std::string errorLine(const PlatformError& e) {
    return e.domain + " code=" + std::to_string(e.code) + ": " + e.text;
}

}  // namespace

SimFilterConfigStore::SimFilterConfigStore(NotifyCenter* notifyCenter) : notifyCenter_(notifyCenter) {}

SimFilterConfigStore::~SimFilterConfigStore() { deliveries_.stop(); }

std::filesystem::path SimFilterConfigStore::storePath() { return simcontrol::folder() / "filterconfig-store.json"; }

void SimFilterConfigStore::setScript(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

SimFilterConfigStore::Script SimFilterConfigStore::script() const {
    Script s;
    {
        std::lock_guard lock(mutex_);
        s = script_;
    }
    const auto text = simcontrol::readScript(kFacility);
    if (!text) return s;
    const auto parsed = parseJSON(*text);
    if (!parsed || !parsed->is_object()) {
        simcontrol::appendLog(kFacility, "script is not a JSON object; using the defaults");
        return s;
    }
    const auto& o = *parsed;
    if (const auto it = o.find("save"); it != o.end() && it->is_string()) s.denySave = *it == "deny";
    if (const auto it = o.find("denyCode"); it != o.end() && it->is_number_integer())
        s.denial.code = it->get<std::int64_t>();
    if (const auto it = o.find("denyText"); it != o.end() && it->is_string()) s.denial.text = it->get<std::string>();
    if (const auto it = o.find("loadError"); it != o.end())
        s.loadError = errorFrom(*it, filtercode::configurationInternalError);
    if (const auto it = o.find("removeError"); it != o.end())
        s.removeError = errorFrom(*it, filtercode::configurationCannotBeRemoved);
    if (const auto it = o.find("delayMs"); it != o.end() && it->is_number_integer()) {
        const auto ms = it->get<std::int64_t>();
        if (ms >= 0 && ms <= kMaxDelayMs) s.delay = std::chrono::milliseconds(ms);
    }
    return s;
}

std::optional<FilterConfig> SimFilterConfigStore::readStored() const {
    if (!Paths::isSandboxed()) return memoryStore_;
    const auto text = files::readFile(storePath(), kMaxFileBytes);
    if (!text) return std::nullopt;
    const auto parsed = parseJSON(*text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto& o = *parsed;
    FilterConfig c;
    if (const auto it = o.find("enabled"); it != o.end() && it->is_boolean()) c.enabled = it->get<bool>();
    if (const auto it = o.find("description"); it != o.end() && it->is_string())
        c.description = it->get<std::string>();
    if (const auto it = o.find("provider"); it != o.end() && it->is_object()) {
        FilterProviderConfiguration p;
        if (const auto s = it->find("filterSockets"); s != it->end() && s->is_boolean()) p.filterSockets = s->get<bool>();
        if (const auto s = it->find("filterPackets"); s != it->end() && s->is_boolean()) p.filterPackets = s->get<bool>();
        c.provider = p;
    }
    return c;
}

void SimFilterConfigStore::writeStored(const std::optional<FilterConfig>& config) {
    if (!Paths::isSandboxed()) {
        memoryStore_ = config;
        return;
    }
    std::error_code ec;
    if (!config) {
        std::filesystem::remove(storePath(), ec);
        return;
    }
    nlohmann::json o = {{"enabled", config->enabled}, {"description", config->description}};
    if (config->provider)
        o["provider"] = {{"filterSockets", config->provider->filterSockets},
                         {"filterPackets", config->provider->filterPackets}};
    std::filesystem::create_directories(simcontrol::folder(), ec);
    if (auto written = files::writeFileAtomically(
            storePath(), o.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", 0644);
        !written)
        simcontrol::appendLog(kFacility, "cannot write the saved configuration: " + written.error().message());
}

std::optional<FilterConfig> SimFilterConfigStore::stored() const {
    std::lock_guard lock(storeMutex_);
    return readStored();
}

void SimFilterConfigStore::setStored(std::optional<FilterConfig> config) {
    std::lock_guard lock(storeMutex_);
    writeStored(config);
}

void SimFilterConfigStore::announce() {
    if (notifyCenter_) notifyCenter_->post(kChangedNotification);
}

void SimFilterConfigStore::deliver(std::chrono::milliseconds delay, std::function<void()> work) {
    deliveries_.deliver(delay, std::move(work));
}

void SimFilterConfigStore::waitForDeliveries() {
    // An answer may hand out another one: wait until none is left.
    while (deliveries_.joinPending()) {
    }
}

void SimFilterConfigStore::load(LoadDone done) {
    ++loads_;
    const Script s = script();
    deliver(s.delay, [this, s, done = std::move(done)] {
        if (s.loadError) {
            simcontrol::appendLog(kFacility, "load -> error " + errorLine(*s.loadError));
            done(std::unexpected(*s.loadError));
            return;
        }
        std::optional<FilterConfig> config;
        {
            std::lock_guard lock(storeMutex_);
            config = readStored();
        }
        simcontrol::appendLog(kFacility, "load -> " + (config ? configLine(*config) : std::string("nothing saved")));
        done(config.value_or(FilterConfig{}));
    });
}

void SimFilterConfigStore::save(const FilterConfig& config, Done done) {
    ++saves_;
    const Script s = script();
    deliver(s.delay, [this, s, config, done = std::move(done)] {
        {
            std::lock_guard lock(storeMutex_);
            writeStored(config);
        }
        if (s.denySave) {
            simcontrol::appendLog(kFacility, "save " + configLine(config) + " -> denied " + errorLine(s.denial));
            done(s.denial);
            return;
        }
        simcontrol::appendLog(kFacility, "save " + configLine(config) + " -> allowed");
        announce();
        done(std::nullopt);
    });
}

void SimFilterConfigStore::remove(Done done) {
    ++removes_;
    const Script s = script();
    deliver(s.delay, [this, s, done = std::move(done)] {
        if (s.removeError) {
            simcontrol::appendLog(kFacility, "remove -> error " + errorLine(*s.removeError));
            done(s.removeError);
            return;
        }
        bool had = false;
        {
            std::lock_guard lock(storeMutex_);
            had = readStored().has_value();
            if (had) writeStored(std::nullopt);
        }
        if (!had) {
            PlatformError invalid{kFilterErrorDomain, filtercode::configurationInvalid,
                                  "The configuration is invalid."};
            simcontrol::appendLog(kFacility, "remove -> error " + errorLine(invalid));
            done(invalid);
            return;
        }
        simcontrol::appendLog(kFacility, "remove -> removed");
        announce();
        done(std::nullopt);
    });
}

}  // namespace mirelane
