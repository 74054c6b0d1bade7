#include "Mirelane/views/mainwindow/AppMenuView.h"

#include <QAction>

#include "Mirelane/views/SystemSymbols.h"
#include "Mirelane/views/ViewText.h"

namespace mirelane {

AppMenuView::AppMenuView(Entries entries, Choose choose, QWidget* parent) : QMenu(parent), entries_(std::move(entries)) {
    setObjectName("gearMenu");
    using A = AppMenuEntry::Action;
    // Every possible entry once, in menu order; refresh() decides which show.
    const std::vector<AppMenuEntry> all = appMenuEntries(false, false);
    for (const AppMenuEntry& entry : all) {
        if (entry.action == A::divider) {
            dividers_.push_back(addSeparator());
            continue;
        }
        const QColor colour = entry.destructive ? QColor(176, 32, 28) : QColor(92, 92, 96);
        QAction* item = addAction(symbolIcon(entry.symbol, colour), buttonText(entry.title));
        item->setData(QString::fromStdString(entry.symbol));
        item->setProperty("destructive", entry.destructive);
        const A which = entry.action;
        QObject::connect(item, &QAction::triggered, this, [choose, which] {
            if (choose) choose(which);
        });
        actions_[which] = item;
    }
    QObject::connect(this, &QMenu::aboutToShow, this, [this] { refresh(); });
    refresh();
}

void AppMenuView::refresh() {
    const std::vector<AppMenuEntry> shown = entries_ ? entries_() : appMenuEntries(false, false);
    for (auto& [which, item] : actions_) {
        const AppMenuEntry* entry = nullptr;
        for (const AppMenuEntry& candidate : shown) {
            if (candidate.action == which) entry = &candidate;
        }
        item->setVisible(entry != nullptr);
        if (!entry) continue;
        item->setText(buttonText(entry->title));
        item->setEnabled(entry->enabled);
    }
}

QAction* AppMenuView::action(AppMenuEntry::Action which) const {
    auto found = actions_.find(which);
    return found == actions_.end() ? nullptr : found->second;
}

}  // namespace mirelane
