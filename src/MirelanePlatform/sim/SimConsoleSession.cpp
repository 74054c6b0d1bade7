#include "MirelanePlatform/sim/SimConsoleSession.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "MirelanePlatform/sim/SimControl.h"

namespace mirelane {

class SimConsoleSession::SimWatch final : public ConsoleSession::Watch {
public:
    SimWatch(std::weak_ptr<SimConsoleSession*> session, int id) : session_(std::move(session)), id_(id) {}
    ~SimWatch() override {
        if (auto s = session_.lock()) (*s)->remove(id_);
    }

private:
    std::weak_ptr<SimConsoleSession*> session_;
    int id_;
};

namespace {

// The script file's object, or null when there is none to follow.
nlohmann::json script() {
    const auto text = simcontrol::readScript(SimConsoleSession::kFacility);
    if (!text) return nullptr;
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (!parsed.is_object()) {
        simcontrol::appendLog(SimConsoleSession::kFacility, "script is not a JSON object; ignored");
        return nullptr;
    }
    return parsed;
}

// The member when the script names it.
const nlohmann::json* member(const nlohmann::json& s, const char* name) {
    if (!s.is_object()) return nullptr;
    const auto it = s.find(name);
    return it == s.end() ? nullptr : &*it;
}

}  // namespace

SimConsoleSession::SimConsoleSession()
    : owner_(Owner{0, std::string("root")}), self_(std::make_shared<SimConsoleSession*>(this)) {}

SimConsoleSession::~SimConsoleSession() = default;

std::optional<ConsoleSession::Owner> SimConsoleSession::consoleOwner() const {
    const auto s = script();
    if (const auto* owner = member(s, "owner")) {
        if (owner->is_null()) return std::nullopt;
        const auto uid = member(*owner, "uid");
        if (uid && uid->is_number_unsigned() && uid->get<std::uint64_t>() <= 0xFFFFFFFEu) {
            Owner scripted{static_cast<uid_t>(uid->get<std::uint64_t>()), std::nullopt};
            if (const auto name = member(*owner, "name"); name && name->is_string())
                scripted.name = name->get<std::string>();
            return scripted;
        }
        simcontrol::appendLog(kFacility, "owner.uid is not a uid; ignored");
    }
    std::lock_guard lock(mutex_);
    return owner_;
}

std::optional<std::string> SimConsoleSession::frontApplicationId() const {
    const auto s = script();
    if (const auto* front = member(s, "frontApp")) {
        if (front->is_null()) return std::nullopt;
        if (front->is_string()) return front->get<std::string>();
        simcontrol::appendLog(kFacility, "frontApp is not a text; ignored");
    }
    std::lock_guard lock(mutex_);
    return frontApp_;
}

std::optional<bool> SimConsoleSession::screenLocked() const {
    const auto s = script();
    if (const auto* locked = member(s, "screenLocked")) {
        if (locked->is_null()) return std::nullopt;
        if (locked->is_boolean()) return locked->get<bool>();
        simcontrol::appendLog(kFacility, "screenLocked is not a Boolean; ignored");
    }
    std::lock_guard lock(mutex_);
    return screenLocked_;
}

bool SimConsoleSession::displayAsleep() const {
    const auto s = script();
    if (const auto* asleep = member(s, "displayAsleep")) {
        if (asleep->is_boolean()) return asleep->get<bool>();
        simcontrol::appendLog(kFacility, "displayAsleep is not a Boolean; ignored");
    }
    std::lock_guard lock(mutex_);
    return displayAsleep_;
}

void SimConsoleSession::setFrontApplication(std::optional<std::string> id) {
    std::lock_guard lock(mutex_);
    frontApp_ = std::move(id);
}

void SimConsoleSession::setScreenLocked(std::optional<bool> locked) {
    std::lock_guard lock(mutex_);
    screenLocked_ = locked;
}

void SimConsoleSession::setDisplayAsleep(bool asleep) {
    std::lock_guard lock(mutex_);
    displayAsleep_ = asleep;
}

std::unique_ptr<ConsoleSession::Watch> SimConsoleSession::watch(std::function<void()> onChange) {
    std::lock_guard lock(mutex_);
    int id = nextId_++;
    watchers_[id] = std::make_shared<std::function<void()>>(std::move(onChange));
    return std::make_unique<SimWatch>(self_, id);
}

void SimConsoleSession::remove(int id) {
    std::lock_guard lock(mutex_);
    watchers_.erase(id);
}

void SimConsoleSession::setOwner(std::optional<Owner> owner) {
    std::vector<std::shared_ptr<std::function<void()>>> toCall;
    {
        std::lock_guard lock(mutex_);
        if (owner_ == owner) return;
        owner_ = std::move(owner);
        for (auto& [id, fn] : watchers_) toCall.push_back(fn);
    }
    // Outside the lock: a watcher may read the owner.
    for (auto& fn : toCall) (*fn)();
}

void SimConsoleSession::logIn(uid_t uid, std::optional<std::string> name) { setOwner(Owner{uid, std::move(name)}); }

void SimConsoleSession::showLoginWindow() {
    simcontrol::appendLog(kFacility, "showLoginWindow");
    setOwner(Owner{0, std::string("root")});
}

void SimConsoleSession::setUnavailable() { setOwner(std::nullopt); }

}  // namespace mirelane
