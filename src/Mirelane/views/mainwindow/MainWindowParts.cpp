#include "Mirelane/views/mainwindow/MainWindowParts.h"


#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

#include "Mirelane/viewmodels/dashboard/ParentSummaryVM.h"
#include "Mirelane/viewmodels/mainwindow/MainWindowVM.h"
#include "Mirelane/views/dashboard/ParentSummaryView.h"
#include "Mirelane/viewmodels/mainwindow/PairedParents.h"
#include "Mirelane/viewmodels/mainwindow/PairingSheetVM.h"
#include "Mirelane/views/mainwindow/AppMenuView.h"
#include "Mirelane/views/mainwindow/PairingSheetView.h"
#include "Mirelane/views/mainwindow/ParentsStrip.h"
#include "Mirelane/views/SystemSymbols.h"
#include "Mirelane/views/mainwindow/UninstallViews.h"

namespace mirelane {

namespace {

QString plain(const std::string& text) { return QString::fromStdString(text); }

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

}  // namespace

QWidget* MainWindowParts::parentsStrip(const std::vector<AppState::PairedParentInfo>& parents,
                                       const std::optional<std::string>& selectedKey,
                                       std::function<void(std::optional<std::string>)> select, QWidget* parent) {
    return new ParentsStrip(parents, selectedKey, std::move(select), parent);
}

QWidget* MainWindowParts::parentBadges(const std::vector<AppState::PairedParentInfo>& parents, QWidget* parent) {
    const HeaderParentBadge model = headerParentBadge(parents);
    auto* badge = new QWidget(parent);
    badge->setObjectName("parentBadges");
    auto* row = new QHBoxLayout(badge);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    QLabel* seal = symbolLabel("checkmark.seal.fill", QColor(22, 104, 44), badge->font().pointSizeF() + 1, badge);
    seal->setObjectName("headerSeal");
    row->addWidget(seal);
    if (model.emoji) {
        QLabel* emoji = plainLabel(plain(*model.emoji), badge);
        emoji->setObjectName("headerParentEmoji");
        emoji->setVisible(!model.emoji->empty());
        row->addWidget(emoji);
    }
    QLabel* name = plainLabel(plain(model.name), badge);
    name->setObjectName("headerParentName");
    name->setFont(styledFont(name->font(), TextStyle::caption));
    name->setStyleSheet("color: rgb(92,92,96);");
    row->addWidget(name);
    if (model.pill) {
        QLabel* pill = plainLabel(plain(*model.pill), badge);
        pill->setObjectName("headerParentPill");
        pill->setFont(styledFont(pill->font(), TextStyle::caption2));
        pill->setStyleSheet("QLabel { color: rgb(92,92,96); background: rgba(142,142,147,38); "
                            "border-radius: 7px; padding: 1px 5px; }");
        row->addWidget(pill);
    }
    return badge;
}

QWidget* MainWindowParts::parentSummary(MainWindowVM& model, QWidget* parent) {
    ParentSummaryVM::Environment environment;
    environment.appState = &model.appState();
    environment.contentFilter = model.environment().contentFilter;
    environment.clock = model.environment().details.clock;
    environment.processes = model.environment().processes;
    environment.services = model.environment().services;
    environment.approvalStates = [&model] { return model.approvalStates(); };
    environment.appNames = model.environment().appNames;
    return new ParentSummaryView(std::make_unique<ParentSummaryVM>(environment), parent);
}

QMenu* MainWindowParts::gearMenu(GearActions actions, QWidget* parent) {
    auto entries = actions.entries;
    return new AppMenuView(std::move(entries),
                           [actions = std::move(actions)](AppMenuEntry::Action which) {
                               std::function<void()> run;
                               switch (which) {
                               case AppMenuEntry::Action::checkForUpdates: run = actions.checkForUpdates; break;
                               case AppMenuEntry::Action::helpAndSupport: run = actions.helpAndSupport; break;
                               case AppMenuEntry::Action::about: run = actions.about; break;
                               case AppMenuEntry::Action::uninstall: run = actions.uninstall; break;
                               case AppMenuEntry::Action::divider: break;
                               }
                               if (run) run();
                           },
                           parent);
}

QDialog* MainWindowParts::pairingSheet(const PairingSheetArgs& args, QWidget* parent) {
    PairingSheetVM::Inputs inputs;
    inputs.daemonClient = args.daemonClient;
    inputs.kidName = args.kidName;
    inputs.isPaired = args.isPaired;
    inputs.forceShowQR = args.forceShowQR;
    inputs.adminAuth = args.adminAuth;
    inputs.hardware = args.hardware;
    inputs.appLog = args.appLog;
    return new PairingSheetView(PairingSheetVM::make(std::move(inputs)), parent);
}

QDialog* MainWindowParts::uninstallSummarySheet(const UninstallSummary& summary, QWidget* parent) {
    return new UninstallSummarySheet(summary, parent);
}

}  // namespace mirelane
