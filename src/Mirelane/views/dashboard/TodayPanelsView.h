#pragma once

// The summary page's own pieces: the health header, the two stat tiles, the
// "Top blocks today" and "Activity today" cards, the rules row and the rules
// sheet. Each draws from the page's view-model and redraws itself whenever
// the page's state changes. Targets, domains, app names and rule targets are
// shown as plain text.

#include <QDialog>
#include <QFrame>
#include <QPushButton>
#include <QWidget>

#include <optional>
#include <string>

#include "Mirelane/viewmodels/dashboard/ParentSummaryVM.h"

class QHBoxLayout;
class QLabel;
class QVBoxLayout;

namespace mirelane {

class AppState;

// The verdict card: the symbol, the title over the subtitle, and the
// reinstall hint while the daemon is not installed; tinted by the verdict.
class HealthHeaderView final : public QFrame {
public:
    HealthHeaderView(ParentSummaryVM& model, QWidget* parent);
    void render();

    // For tests.
    const TodayPanels::Health& shown() const { return shown_; }

private:
    ParentSummaryVM& model_;
    QLabel* icon_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QLabel* hint_ = nullptr;
    TodayPanels::Health shown_;
    bool drawn_ = false;
};

// The screen-time row: the blocks tile beside the screen-time tile.
class StatTilesView final : public QWidget {
public:
    StatTilesView(ParentSummaryVM& model, QWidget* parent);
    void render();

private:
    struct Tile {
        QLabel* value = nullptr;
        QLabel* unit = nullptr;
        QLabel* label = nullptr;
    };
    static Tile makeTile(const char* name, QWidget* parent, QHBoxLayout* row);
    static void show(const Tile& tile, const TodayPanels::StatTile& content);

    ParentSummaryVM& model_;
    Tile blocks_;
    Tile screenTime_;
};

// "Top blocks today": up to four apps and four sites, with "Clear".
class TopBlocksCardView final : public QFrame {
public:
    TopBlocksCardView(ParentSummaryVM& model, QWidget* parent);
    void render();

    // For tests: null while nothing is listed.
    QPushButton* clearButton() const { return clear_; }

private:
    ParentSummaryVM& model_;
    QVBoxLayout* body_ = nullptr;
    QHBoxLayout* titleRow_ = nullptr;
    QPushButton* clear_ = nullptr;
    std::optional<std::pair<bool, TodayPanels::TopBlocks>> drawn_;
};

// "Activity today": the watched chat services (when any) and the time per app.
class ActivityTodayCardView final : public QFrame {
public:
    ActivityTodayCardView(ParentSummaryVM& model, QWidget* parent);
    void render();

private:
    ParentSummaryVM& model_;
    QVBoxLayout* body_ = nullptr;
    std::optional<std::vector<std::pair<std::string, std::int64_t>>> drawn_;
};

// "Manage rules" with the number of rules; opens the rules sheet.
class RulesRowView final : public QPushButton {
public:
    RulesRowView(ParentSummaryVM& model, QWidget* parent);
    void render();

private:
    ParentSummaryVM& model_;
    QLabel* count_ = nullptr;
};

// The rules sheet's content under its header: the rule editor.
QWidget* rulesSheetContent(AppState& appState, QWidget* parent);

// The rules sheet: "Rules" with "Done" (the default button, so Return
// closes it), a divider, and the rule editor in a scroll area; at least
// 520 x 480. "Done" accepts the dialog.
QDialog* makeRulesSheet(AppState& appState, QWidget* parent);

}  // namespace mirelane
