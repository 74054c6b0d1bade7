#include "Mirelane/viewmodels/rules/RuleEditorVM.h"

#include <algorithm>
#include <array>

#include "Mirelane/core/AppState.h"
#include "Mirelane/viewmodels/rules/AddRuleVM.h"
#include "Mirelane/viewmodels/rules/RuleChanges.h"

namespace mirelane {

using RuleType = PolicyRule::RuleType;
using RuleAction = PolicyRule::RuleAction;

struct RuleEditorVM::Impl {
    AppState* app = nullptr;
    bool showAddRule = false;
    std::vector<std::function<void()>> observers;
    struct Change {
        Pending pending;
        bool accepted = false;  // the rules fetched since are on their way to the state
    };
    std::map<std::string, Change> changes;
    // Rules added since the state's last rules, by id.
    std::map<std::string, PolicyRule> added;

    void notify() {
        const auto copy = observers;
        for (const auto& observer : copy) observer();
    }
};

const char* RuleEditorVM::colourRole(RuleAction action) {
    switch (action) {
        case RuleAction::block: return "red";
        case RuleAction::allow: return "green";
        case RuleAction::timeLimit: return "orange";
        case RuleAction::autoCloseRecreational: return "purple";
    }
    return "red";
}

const char* RuleEditorVM::iconName(RuleType type) {
    switch (type) {
        case RuleType::app: return "app.dashed";
        case RuleType::domain: return "globe";
        case RuleType::category: return "folder";
        case RuleType::device: return "hourglass";
    }
    return "globe";
}

namespace {

const char* typeWord(RuleType type) {
    switch (type) {
        case RuleType::app: return "App";
        case RuleType::domain: return "Domain";
        case RuleType::category: return "Category";
        case RuleType::device: return "Screen time";
    }
    return "Domain";
}

// Stored schedules come from the daemon: any number is possible, and none
// may index past the table.
std::string dayName(std::int64_t day) {
    static constexpr std::array<const char*, 7> kNames{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    if (day <= 0) return "";
    if (day > 7) return kNames[6];
    return kNames[static_cast<std::size_t>(day - 1)];
}

}  // namespace

std::string RuleEditorVM::deleteQuestion(const PolicyRule& rule) {
    return "Delete the rule for \u201c" + ruleTitle(rule) + "\u201d? It stops applying at once.";
}

std::string RuleEditorVM::ruleTitle(const PolicyRule& rule) {
    switch (rule.type) {
    case RuleType::category: return AddRuleVM::categoryName(rule.target);
    case RuleType::device:
        // The screen-time rules' shapes: a pause by its target, downtime a
        // scheduled block, the budget a time limit.
        if (rule.action == RuleAction::block && rule.target == "pauseUntilResume") return "Paused until you resume";
        if (rule.action == RuleAction::block && rule.target == "pauseUntilMidnight") return "Paused until midnight";
        if (rule.action == RuleAction::block && rule.schedule) return "Downtime";
        if (rule.action == RuleAction::timeLimit) return "Daily screen time";
        return "Screen time";
    case RuleType::app:
    case RuleType::domain: break;
    }
    return rule.target;
}

std::string RuleEditorVM::ruleSummary(const PolicyRule& rule) {
    std::string text = typeWord(rule.type);
    if (rule.schedule) {
        std::string days;
        for (std::size_t i = 0; i < rule.schedule->daysOfWeek.size(); ++i) {
            if (i > 0) days += ", ";
            days += dayName(rule.schedule->daysOfWeek[i]);
        }
        text += " \u00B7 " + days + " " + rule.schedule->startTime + "\u2013" + rule.schedule->endTime;
    }
    if (rule.timeLimit) text += " \u00B7 " + std::to_string(rule.timeLimit->dailyMinutes) + " min/day";
    return text;
}

RuleEditorVM::RuleEditorVM(AppState& appState) : impl_(std::make_shared<Impl>()) {
    impl_->app = &appState;
    std::weak_ptr<Impl> weak = impl_;
    // The state keeps its observers for its whole life; a closed editor's
    // finds nothing to tell.
    appState.addObserver([weak](AppState::Field field) {
        if (field != AppState::Field::rules) return;
        auto self = weak.lock();
        if (!self) return;
        std::erase_if(self->changes, [&self](const auto& entry) {
            if (entry.second.accepted && entry.second.pending == Pending::add) self->added.erase(entry.first);
            return entry.second.accepted;
        });
        self->notify();
    });
}

RuleEditorVM::~RuleEditorVM() = default;

AppState& RuleEditorVM::appState() const { return *impl_->app; }
std::vector<PolicyRule> RuleEditorVM::rules() const {
    std::vector<PolicyRule> rows = impl_->app->fields().rules;
    for (const auto& [id, rule] : impl_->added) {
        if (std::ranges::none_of(rows, [&](const PolicyRule& row) { return row.id == id; })) rows.push_back(rule);
    }
    return rows;
}
bool RuleEditorVM::showAddRule() const { return impl_->showAddRule; }

void RuleEditorVM::setShowAddRule(bool show) {
    if (impl_->showAddRule == show) return;
    impl_->showAddRule = show;
    impl_->notify();
}

namespace {

// Marks the row's change under way and returns what ends it.
rulechanges::Finished trackChange(const std::shared_ptr<RuleEditorVM::Impl>& impl, const std::string& id,
                                  RuleEditorVM::Pending pending) {
    impl->changes[id] = {pending, false};
    impl->notify();
    std::weak_ptr<RuleEditorVM::Impl> weak = impl;
    return [weak, id](bool accepted) {
        auto self = weak.lock();
        if (!self) return;
        auto found = self->changes.find(id);
        if (found == self->changes.end()) return;
        // An accepted change ends when its rules reach the state (right
        // after this); a failed one ends now.
        if (accepted) {
            found->second.accepted = true;
            return;
        }
        self->changes.erase(found);
        self->notify();
    };
}

}  // namespace

void RuleEditorVM::toggleRule(const PolicyRule& rule, bool enabled) {
    auto finished = trackChange(impl_, rule.id, enabled ? Pending::switchOn : Pending::switchOff);
    rulechanges::authorizedThen(
        *impl_->app, kChangePrompt,
        [id = rule.id, enabled](AppState& app, std::string token, rulechanges::Report report) {
            app.daemonClient().toggleRule(id, enabled, std::move(token), std::move(report));
        },
        std::move(finished));
}

void RuleEditorVM::deleteRule(const PolicyRule& rule) {
    auto finished = trackChange(impl_, rule.id, Pending::remove);
    rulechanges::authorizedThen(
        *impl_->app, kChangePrompt,
        [id = rule.id](AppState& app, std::string token, rulechanges::Report report) {
            app.daemonClient().removeRule(id, std::move(token), std::move(report));
        },
        std::move(finished));
}

void RuleEditorVM::ruleAdded(const PolicyRule& rule) {
    impl_->added[rule.id] = rule;
    auto finished = trackChange(impl_, rule.id, Pending::add);
    impl_->app->daemonClient().refreshRules([finished] { finished(true); });
}

std::optional<RuleEditorVM::Pending> RuleEditorVM::pending(const std::string& ruleId) const {
    auto found = impl_->changes.find(ruleId);
    if (found == impl_->changes.end()) return std::nullopt;
    return found->second.pending;
}

const char* RuleEditorVM::pendingText(Pending pending) {
    switch (pending) {
        case Pending::switchOn: return kSwitchingOn;
        case Pending::switchOff: return kSwitchingOff;
        case Pending::remove: return kDeleting;
        case Pending::add: return kAdding;
    }
    return kDeleting;
}

void RuleEditorVM::addObserver(std::function<void()> observer) { impl_->observers.push_back(std::move(observer)); }

}  // namespace mirelane
