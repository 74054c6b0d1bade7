#include "MirelanePlatform/sim/SimSystemExtensions.h"

#include <nlohmann/json.hpp>

#include "MirelaneApple/coding/JSONParse.h"
#include "MirelanePlatform/base/BuildInfo.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/sim/SimControl.h"

namespace mirelane {

namespace {

using Mode = SimSystemExtensions::Answer::Mode;

std::optional<Mode> modeFromText(std::string_view text) {
    static const std::pair<std::string_view, Mode> table[] = {
        {"answer", Mode::answer},       {"never", Mode::never},         {"fail", Mode::fail},
        {"twice", Mode::twice},         {"finished", Mode::finished},   {"replacing", Mode::replacing},
        {"needsApproval", Mode::needsApproval},
    };
    for (const auto& [name, mode] : table)
        if (name == text) return mode;
    return std::nullopt;
}

std::optional<std::string> textMember(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool boolMember(const nlohmann::json& object, const char* key, bool fallback) {
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::string stateText(const SysextProperties& p) {
    if (p.uninstalling) return "terminated waiting to uninstall on reboot";
    if (p.awaitingApproval) return "activated waiting for user";
    return p.enabled ? "activated enabled" : "activated disabled";
}

// What one call sees: the in-memory script with the file's members laid over it.
struct Scripted {
    std::vector<SysextProperties> extensions;
    std::optional<SimSystemExtensions::Answer> answer;  // from the file, when it names one
    std::optional<std::expected<std::string, std::string>> listing;
};

void overlayFile(Scripted& s) {
    const auto text = simcontrol::readScript(SimSystemExtensions::kFacility);
    if (!text) return;
    const auto parsed = parseJSON(*text);
    if (!parsed || !parsed->is_object()) {
        simcontrol::appendLog(SimSystemExtensions::kFacility, "script is not a JSON object; ignored");
        return;
    }
    const nlohmann::json& script = *parsed;
    if (const auto list = script.find("extensions"); list != script.end() && list->is_array()) {
        s.extensions.clear();
        for (const auto& entry : *list) {
            if (!entry.is_object()) continue;
            SysextProperties p;
            p.identifier = textMember(entry, "identifier").value_or("");
            p.shortVersion = textMember(entry, "shortVersion").value_or("");
            p.version = textMember(entry, "version").value_or("");
            p.bundlePath = textMember(entry, "bundlePath").value_or("");
            p.enabled = boolMember(entry, "enabled", false);
            p.awaitingApproval = boolMember(entry, "awaitingApproval", false);
            p.uninstalling = boolMember(entry, "uninstalling", false);
            s.extensions.push_back(std::move(p));
        }
    }
    if (const auto mode = textMember(script, "answer")) {
        SimSystemExtensions::Answer answer;
        if (const auto m = modeFromText(*mode)) {
            answer.mode = *m;
        } else {
            simcontrol::appendLog(SimSystemExtensions::kFacility, "unknown answer \"" + *mode + "\"; answering");
        }
        if (const auto delay = script.find("delayMs"); delay != script.end() && delay->is_number_unsigned())
            answer.delay = std::chrono::milliseconds(std::min<std::uint64_t>(delay->get<std::uint64_t>(), 3'600'000));
        if (auto error = textMember(script, "error")) answer.error = std::move(*error);
        s.answer = std::move(answer);
    }
    if (auto error = textMember(script, "listingError")) {
        s.listing = std::unexpected(std::move(*error));
    } else if (auto listing = textMember(script, "listing")) {
        s.listing = std::move(*listing);
    }
}

}  // namespace

SimSystemExtensions::SimSystemExtensions() : extensions_(defaultExtensions()) {}

SimSystemExtensions::~SimSystemExtensions() {
    std::list<Delivery> pending;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        pending.swap(deliveries_);
    }
    stopping_.notify_all();
    for (auto& d : pending) d.thread.join();
}

std::vector<SysextProperties> SimSystemExtensions::defaultExtensions() {
    std::vector<SysextProperties> list;
    // The folder names the system would have chosen, fixed so that a sandbox
    // can lay the bundles' files where the records point.
    const std::pair<const char*, const char*> installed[] = {
        {kSiftwallIdentifier, "5A1E0F7C-51F7-4A11-8000-000000000001"},
        {kExecwardenIdentifier, "5A1E0F7C-E8EC-4A11-8000-000000000002"},
    };
    for (const auto& [id, folder] : installed) {
        SysextProperties p;
        p.identifier = id;
        p.shortVersion = build::kVersion;
        p.version = build::kBuildNumber;
        p.bundlePath = std::string("/Library/SystemExtensions/") + folder + "/" + id + ".systemextension";
        p.enabled = true;
        list.push_back(std::move(p));
    }
    return list;
}

std::string SimSystemExtensions::listingFor(const std::vector<SysextProperties>& extensions) {
    std::string out = std::to_string(extensions.size()) + " extension(s)\n";
    out += "--- com.apple.system_extension.endpoint_security\n";
    out += "enabled\tactive\tteamID\tbundleID (version)\tname\t[state]\n";
    for (const auto& p : extensions) {
        const std::string name = p.identifier.substr(p.identifier.rfind('.') + 1);
        out += std::string(p.enabled ? "*" : " ") + "\t" + (p.enabled && !p.uninstalling ? "*" : " ") + "\t" +
               build::kTeamID + "\t" + p.identifier + " (" + p.shortVersion + "/" + p.version + ")\t" + name + "\t[" +
               stateText(p) + "]\n";
    }
    return out;
}

void SimSystemExtensions::setExtensions(std::vector<SysextProperties> extensions) {
    std::lock_guard lock(mutex_);
    extensions_ = std::move(extensions);
}

void SimSystemExtensions::setAnswer(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
}

void SimSystemExtensions::queueAnswers(std::vector<Answer> answers) {
    std::lock_guard lock(mutex_);
    for (auto& a : answers) queued_.push_back(std::move(a));
}

void SimSystemExtensions::setListing(std::optional<std::expected<std::string, std::string>> listing) {
    std::lock_guard lock(mutex_);
    listing_ = std::move(listing);
}

void SimSystemExtensions::reapFinished() {
    for (auto it = deliveries_.begin(); it != deliveries_.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = deliveries_.erase(it);
        } else {
            ++it;
        }
    }
}

void SimSystemExtensions::deliver(std::chrono::milliseconds delay, std::function<void()> work) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    reapFinished();
    std::thread thread([this, delay, work = std::move(work), done] {
        bool dropped = false;
        {
            std::unique_lock wait(mutex_);
            dropped = stopping_.wait_for(wait, delay, [this] { return stopped_; });
        }
        if (!dropped) work();
        done->store(true);
    });
    deliveries_.push_back(Delivery{std::move(thread), std::move(done)});
}

void SimSystemExtensions::waitForDeliveries() {
    std::list<Delivery> pending;
    {
        std::lock_guard lock(mutex_);
        pending.swap(deliveries_);
    }
    for (auto& d : pending) d.thread.join();
}

void SimSystemExtensions::submitPropertiesRequest(const std::string& identifier, Callback callback) {
    ++requests_;
    Scripted s;
    Answer answer;
    {
        std::lock_guard lock(mutex_);
        s.extensions = extensions_;
        if (!queued_.empty()) {
            answer = std::move(queued_.front());
            queued_.pop_front();
        } else {
            answer = answer_;
        }
    }
    overlayFile(s);
    if (s.answer) answer = *s.answer;

    SysextRequestEvent event;
    std::string did;
    switch (answer.mode) {
    case Mode::answer:
    case Mode::twice:
        event.kind = SysextRequestEvent::Kind::foundProperties;
        for (const auto& p : s.extensions)
            if (p.identifier == identifier) event.properties.push_back(p);
        did = "answered " + std::to_string(event.properties.size()) + " record(s)";
        if (answer.mode == Mode::twice) did += ", twice";
        break;
    case Mode::fail:
        event.kind = SysextRequestEvent::Kind::failed;
        event.error = answer.error;
        did = "failed: " + answer.error;
        break;
    case Mode::finished:
        event.kind = SysextRequestEvent::Kind::finishedWithResult;
        event.result = answer.result;
        did = "finished with result " + std::to_string(answer.result);
        break;
    case Mode::replacing:
        event.kind = SysextRequestEvent::Kind::replacingExtension;
        did = "asked for a replacement action";
        break;
    case Mode::needsApproval:
        event.kind = SysextRequestEvent::Kind::needsUserApproval;
        did = "asked for user approval";
        break;
    case Mode::never:
        did = "left unanswered";
        break;
    }
    if (answer.delay.count() > 0 && answer.mode != Mode::never)
        did += " after " + std::to_string(answer.delay.count()) + " ms";
    simcontrol::appendLog(kFacility, "propertiesRequest " + identifier + ": " + did);
    if (answer.mode == Mode::never) return;
    const int times = answer.mode == Mode::twice ? 2 : 1;
    deliver(answer.delay, [callback = std::move(callback), event = std::move(event), times] {
        for (int i = 0; i < times; ++i) (void)callback(event);
    });
}

std::filesystem::path SimSystemExtensions::hostAppBundle() const { return Paths::applications() / "Mirelane.app"; }

std::expected<std::string, std::string> SimSystemExtensions::listText(std::chrono::seconds) {
    ++listings_;
    Scripted s;
    {
        std::lock_guard lock(mutex_);
        s.extensions = extensions_;
        s.listing = listing_;
    }
    overlayFile(s);
    if (!s.listing) s.listing = listingFor(s.extensions);
    simcontrol::appendLog(kFacility, s.listing->has_value() ? "systemextensionsctl list"
                                                            : "systemextensionsctl list failed: " + s.listing->error());
    return *s.listing;
}

}  // namespace mirelane
