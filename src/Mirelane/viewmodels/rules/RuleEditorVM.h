#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MirelaneApple/policy/PolicyRule.h"

namespace mirelane {

class AppState;

// The rule editor without its widgets: the parent's rules as the app state
// holds them (the editor keeps no copy), each row's icon, colour and summary,
// and the two changes a row starts. A change asks for a single-use
// administrator token and then goes to the daemon; while it runs its row is
// marked pending, and once the daemon accepted it the rules are fetched at
// once and the row shows them. Every failure's text, a cancelled prompt's
// included, goes to the app state's daemonError. On the app's main executor.
class RuleEditorVM {
public:
    static constexpr const char* kTitle = "Manage Rules";
    static constexpr const char* kEmptyTitle = "No custom rules yet";
    static constexpr const char* kEmptyDetail = "Tap + to block an app, website, or set a time limit.";
    static constexpr const char* kChangePrompt =
        "Changing a rule needs a parent's approval. Confirm you're the parent.";
    static constexpr const char* kSwitchingOn = "Turning on\u2026";
    static constexpr const char* kSwitchingOff = "Turning off\u2026";
    static constexpr const char* kDeleting = "Deleting\u2026";
    // The question the trash button asks before anything is deleted; Cancel
    // is its default, "Delete" its destructive choice.
    static constexpr const char* kDeleteButton = "Delete";
    static std::string deleteQuestion(const PolicyRule& rule);
    static constexpr const char* kAdding = "Adding\u2026";

    // A change of a row that has not shown in the rules yet.
    enum class Pending { switchOn, switchOff, remove, add };

    // The row's colour by action, by role: "red", "green", "orange", "purple".
    static const char* colourRole(PolicyRule::RuleAction action);
    // The row's icon by type (the platform's system symbol names).
    static const char* iconName(PolicyRule::RuleType type);
    // "<Type>", then " · <days> <start>–<end>" with a schedule and
    // " · <n> min/day" with a time limit. Days 1..7 read "Mon".."Sun"; a day
    // of 0 or below reads as an empty name, one above 7 as "Sun".
    static std::string ruleSummary(const PolicyRule& rule);
    // The row's title, in a parent's words: a category by the name the Add
    // sheet gives it ("socialmedia": "Social media"), a screen-time rule by
    // what it does ("Paused until you resume", "Downtime", "Daily screen
    // time"); a site's or app's target as it stands.
    static std::string ruleTitle(const PolicyRule& rule);

    explicit RuleEditorVM(AppState& appState);
    ~RuleEditorVM();
    RuleEditorVM(const RuleEditorVM&) = delete;
    RuleEditorVM& operator=(const RuleEditorVM&) = delete;

    AppState& appState() const;
    // The rows, in the app state's order, then the rules added since that
    // the state does not hold yet.
    std::vector<PolicyRule> rules() const;
    bool showAddRule() const;
    void setShowAddRule(bool show);

    // The switch: token, then /rules/toggle with the rule's id and `enabled`.
    // Nothing changes here: the row keeps showing the app state's value.
    void toggleRule(const PolicyRule& rule, bool enabled);
    // The trash button: token, then /rules/remove with the rule's id.
    void deleteRule(const PolicyRule& rule);
    // A rule the daemon has just taken (the add-rule sheet's): its row shows
    // at once, pending, until the rules fetched now reach the app state.
    void ruleAdded(const PolicyRule& rule);
    // The change under way for the rule with this id: from the click until
    // it failed, or until the rules fetched after the daemon accepted it
    // reached the app state.
    std::optional<Pending> pending(const std::string& ruleId) const;
    // What the row says meanwhile.
    static const char* pendingText(Pending pending);

    // Runs after the rules or showAddRule changed, on the executor.
    void addObserver(std::function<void()> observer);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace mirelane
