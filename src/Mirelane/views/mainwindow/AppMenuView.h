#pragma once

#include <QMenu>

#include <functional>
#include <map>
#include <vector>

#include "Mirelane/viewmodels/mainwindow/AppMenu.h"

class QAction;

namespace mirelane {

// The gear menu. Its entries come from `entries` each time it is refreshed
// (before it opens, and when the window redraws); actions are updated in
// place, never rebuilt, so a choice in progress keeps its action.
class AppMenuView final : public QMenu {
public:
    using Entries = std::function<std::vector<AppMenuEntry>()>;
    using Choose = std::function<void(AppMenuEntry::Action)>;

    AppMenuView(Entries entries, Choose choose, QWidget* parent);

    void refresh();
    // The action of an entry (dividers excepted).
    QAction* action(AppMenuEntry::Action which) const;

private:
    Entries entries_;
    std::map<AppMenuEntry::Action, QAction*> actions_;
    std::vector<QAction*> dividers_;
};

}  // namespace mirelane
