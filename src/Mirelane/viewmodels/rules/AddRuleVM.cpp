#include "Mirelane/viewmodels/rules/AddRuleVM.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <cctype>

#include "Mirelane/core/AppState.h"
#include "MirelaneApple/policy/PolicyDefaults.h"
#include "MirelanePlatform/base/Clock.h"

namespace mirelane {

using RuleType = PolicyRule::RuleType;
using RuleAction = PolicyRule::RuleAction;

namespace {
std::string freshUUID() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_upper(id, text);
    return text;
}
}  // namespace

const std::array<AddRuleVM::TypeChoice, 3>& AddRuleVM::typeChoices() {
    static const std::array<TypeChoice, 3> choices{
        {{"Website", RuleType::domain}, {"App", RuleType::app}, {"Category", RuleType::category}}};
    return choices;
}

const std::array<AddRuleVM::ActionChoice, 2>& AddRuleVM::actionChoices() {
    static const std::array<ActionChoice, 2> choices{{{"Block", RuleAction::block}, {"Time Limit", RuleAction::timeLimit}}};
    return choices;
}

const char* AddRuleVM::placeholder(RuleType type) {
    switch (type) {
        case RuleType::domain: return "e.g. tiktok.com";
        case RuleType::app: return "e.g. Discord";
        case RuleType::category: return "e.g. Gaming";
        case RuleType::device: break;
    }
    return "";
}

const std::vector<AddRuleVM::Category>& AddRuleVM::categories() {
    static const std::vector<Category> table = [] {
        std::vector<Category> out;
        for (std::size_t i = 0; i < knownCategories.size(); ++i)
            out.push_back({knownCategories[i], knownCategoryNames[i].data()});
        return out;
    }();
    return table;
}

std::string AddRuleVM::categoryName(std::string_view id) {
    for (const Category& category : categories())
        if (category.id == id) return category.name;
    return std::string(id);
}

std::optional<std::string_view> AddRuleVM::categoryId(std::string_view text) {
    const auto lower = [](std::string_view s) {
        std::string out(s);
        for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    const std::string wanted = lower(text);
    for (const Category& category : categories())
        if (wanted == category.id || wanted == lower(category.name)) return category.id;
    return std::nullopt;
}

std::optional<std::string> AddRuleVM::targetProblem() const {
    if (state_.ruleType != RuleType::category) return std::nullopt;
    const std::string target = trimBlanks(state_.target);
    if (target.empty() || categoryId(target)) return std::nullopt;
    std::string names;
    for (const Category& category : categories()) {
        if (!names.empty()) names += ", ";
        names += category.name;
    }
    return "\u201C" + target + "\u201D isn't a category Mirelane knows. Choose one of: " + names + ".";
}

std::string AddRuleVM::trimBlanks(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

AddRuleVM::AddRuleVM(AppState& appState, const Clock* clock)
    : app_(&appState), clock_(clock ? clock : &Clock::system()) {}

void AddRuleVM::changed() {
    const auto copy = observers_;
    for (const auto& observer : copy) observer();
}

// A changed type or target makes the last failure's text stale.
void AddRuleVM::setRuleType(RuleType type) {
    state_.ruleType = type;
    state_.error.reset();
    changed();
}
void AddRuleVM::setTarget(std::string target) {
    state_.target = std::move(target);
    state_.error.reset();
    changed();
}
void AddRuleVM::setAction(RuleAction action) {
    state_.action = action;
    changed();
}
void AddRuleVM::setDailyMinutes(std::int64_t minutes) {
    state_.dailyMinutes = std::clamp(minutes, kMinMinutes, kMaxMinutes);
    changed();
}
void AddRuleVM::stepDailyMinutes(int direction) {
    setDailyMinutes(state_.dailyMinutes + (direction >= 0 ? kMinuteStep : -kMinuteStep));
}
void AddRuleVM::setUseSchedule(bool on) {
    state_.useSchedule = on;
    changed();
}
void AddRuleVM::toggleDay(std::int64_t day) {
    if (!state_.selectedDays.erase(day)) state_.selectedDays.insert(day);
    changed();
}
void AddRuleVM::setStartTime(std::string text) {
    state_.startTime = std::move(text);
    changed();
}
void AddRuleVM::setEndTime(std::string text) {
    state_.endTime = std::move(text);
    changed();
}

bool AddRuleVM::showsDailyLimit() const { return state_.action == RuleAction::timeLimit; }
std::string AddRuleVM::dailyLimitLabel() const { return std::to_string(state_.dailyMinutes) + " min"; }
bool AddRuleVM::canSave() const { return !state_.target.empty() && !state_.saving && !targetProblem(); }

PolicyRule AddRuleVM::buildRule() const {
    PolicyRule rule;
    rule.id = freshUUID();
    rule.type = state_.ruleType;
    rule.target = trimBlanks(state_.target);
    if (state_.ruleType == RuleType::category) {
        if (const auto id = categoryId(rule.target)) rule.target = std::string(*id);
    }
    rule.action = state_.action;
    if (state_.useSchedule) {
        // A set iterates in ascending order.
        rule.schedule = PolicyRule::RuleSchedule{
            std::vector<std::int64_t>(state_.selectedDays.begin(), state_.selectedDays.end()), state_.startTime,
            state_.endTime};
    }
    if (state_.action == RuleAction::timeLimit) rule.timeLimit = PolicyRule::TimeLimit{state_.dailyMinutes, 0};
    rule.createdAt = clock_->now();
    rule.expiresAt.reset();
    rule.except.reset();
    rule.enabled = true;
    return rule;
}

void AddRuleVM::save(std::function<void(const PolicyRule&)> added) {
    if (state_.saving) return;
    state_.saving = true;
    state_.error.reset();
    changed();
    AppState* app = app_;
    const PolicyRule rule = buildRule();
    auto finish = [this, app, rule, alive = std::weak_ptr<int>(alive_),
                   added = std::move(added)](const std::optional<DaemonRequestError>& failure) {
        const std::optional<std::string> text =
            failure ? std::optional(failure->localizedDescription()) : std::nullopt;
        if (alive.expired()) {
            if (text) app->update({AppState::Field::daemonError}, [text](AppState::Fields& f) { f.daemonError = *text; });
            return;
        }
        state_.saving = false;
        state_.error = text;
        changed();
        if (!text && added) added(rule);
    };
    app->daemonClient().acquireAdminAuth(
        kAddPrompt, false, [app, rule, finish](DaemonClient::Result<std::string> token) {
            if (!token) return finish(token.error());
            app->daemonClient().addRule(rule, std::move(*token), [finish](DaemonClient::Result<void> done) {
                finish(done ? std::nullopt : std::optional<DaemonRequestError>(done.error()));
            });
        });
}

void AddRuleVM::addObserver(std::function<void()> observer) { observers_.push_back(std::move(observer)); }

}  // namespace mirelane
