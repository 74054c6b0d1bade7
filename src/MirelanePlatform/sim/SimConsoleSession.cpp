#include "MirelanePlatform/sim/SimConsoleSession.h"

#include <vector>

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

SimConsoleSession::SimConsoleSession()
    : owner_(Owner{0, std::string("root")}), self_(std::make_shared<SimConsoleSession*>(this)) {}

SimConsoleSession::~SimConsoleSession() = default;

std::optional<ConsoleSession::Owner> SimConsoleSession::consoleOwner() const {
    std::lock_guard lock(mutex_);
    return owner_;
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

void SimConsoleSession::showLoginWindow() { setOwner(Owner{0, std::string("root")}); }

void SimConsoleSession::setUnavailable() { setOwner(std::nullopt); }

}  // namespace mirelane
