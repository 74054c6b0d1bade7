#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "MirelaneApple/policy/PolicyRule.h"

namespace mirelane {

class AppState;
class Clock;

// The add-rule sheet without its widgets: the form's fields with their
// starting values, what the form shows for them, and `save`, which builds the
// rule field by field and runs the token + /rules/add task. The sheet stays
// open until the daemon has answered: it closes once the rule is added and
// shows the failure's text otherwise (a rule the daemon refuses, such as an
// app it does not know, is not lost). A fresh model per opening of the sheet.
// On the app's main executor.
class AddRuleVM {
public:
    static constexpr const char* kTitle = "Add Rule";
    static constexpr const char* kAddPrompt = "Adding a rule needs a parent's approval. Confirm you're the parent.";
    static constexpr std::int64_t kMinMinutes = 5;
    static constexpr std::int64_t kMaxMinutes = 480;
    static constexpr std::int64_t kMinuteStep = 15;

    struct State {
        PolicyRule::RuleType ruleType = PolicyRule::RuleType::domain;
        std::string target;
        PolicyRule::RuleAction action = PolicyRule::RuleAction::block;
        std::int64_t dailyMinutes = 60;
        bool useSchedule = false;
        std::set<std::int64_t> selectedDays{1, 2, 3, 4, 5};
        std::string startTime = "08:00";
        std::string endTime = "20:00";
        // While the add request is out.
        bool saving = false;
        // Why the last add failed: the daemon's own text for a refusal.
        std::optional<std::string> error;
    };

    // The type segments ("Website", "App", "Category") and action segments
    // ("Block", "Time Limit"), in order.
    struct TypeChoice {
        const char* label;
        PolicyRule::RuleType type;
    };
    struct ActionChoice {
        const char* label;
        PolicyRule::RuleAction action;
    };
    static const std::array<TypeChoice, 3>& typeChoices();
    static const std::array<ActionChoice, 2>& actionChoices();
    // The day buttons' letters for days 1 (Monday) to 7.
    static constexpr std::array<const char*, 7> kDayLetters{"M", "T", "W", "T", "F", "S", "S"};
    // The target field's placeholder for a type.
    static const char* placeholder(PolicyRule::RuleType type);
    // The categories a category rule may name: the filter's own, each with
    // the name a parent reads ("socialmedia": "Social media").
    struct Category {
        std::string_view id;
        const char* name;
    };
    static const std::vector<Category>& categories();
    // A category's name for a parent; an unknown id as it stands.
    static std::string categoryName(std::string_view id);
    // The known category `text` names (its id or its name, any case), if any.
    static std::optional<std::string_view> categoryId(std::string_view text);
    // Why the target cannot be saved, as a sentence: a category rule's text
    // that names no known category. None otherwise.
    std::optional<std::string> targetProblem() const;
    // `text` without spaces and tabs at either end (line breaks stay).
    static std::string trimBlanks(const std::string& text);

    // `clock` dates the new rule; none: the system's.
    explicit AddRuleVM(AppState& appState, const Clock* clock = nullptr);

    const State& state() const { return state_; }
    void setRuleType(PolicyRule::RuleType type);
    void setTarget(std::string target);
    void setAction(PolicyRule::RuleAction action);
    // Held within 5...480.
    void setDailyMinutes(std::int64_t minutes);
    // One stepper click up (+1) or down (-1): 15 minutes, held within 5...480.
    void stepDailyMinutes(int direction);
    void setUseSchedule(bool on);
    // A day button: the day leaves the set when it is there, else joins it.
    void toggleDay(std::int64_t day);
    void setStartTime(std::string text);
    void setEndTime(std::string text);

    // The daily-limit row shows while the action is a time limit.
    bool showsDailyLimit() const;
    // "<n> min".
    std::string dailyLimitLabel() const;
    // "Add Rule" is enabled while the target is not empty, has no problem,
    // and no add is out.
    bool canSave() const;
    // The rule the form describes now: a fresh upper-case UUID, the trimmed
    // target (a category's id for a category), the schedule with its days ascending (when on), the time limit
    // (for a time-limit action only), created now, enabled.
    PolicyRule buildRule() const;
    // Builds the rule and starts the task; returns at once. `added` runs
    // with the rule once the daemon has taken it; a failure sets
    // state().error instead (or, once the model is gone, the app state's
    // daemonError).
    void save(std::function<void(const PolicyRule&)> added = {});

    // Runs after any field changed.
    void addObserver(std::function<void()> observer);

private:
    void changed();

    AppState* app_;
    const Clock* clock_;
    State state_;
    std::vector<std::function<void()>> observers_;
    // Answers that arrive after the model is gone find this expired.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace mirelane
