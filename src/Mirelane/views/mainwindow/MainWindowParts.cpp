#include "Mirelane/views/mainwindow/MainWindowParts.h"

#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

namespace mirelane {

namespace {

QString plain(const std::string& text) { return QString::fromStdString(text); }

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

QString parentName(const AppState::PairedParentInfo& parent) {
    QString name;
    if (parent.avatarEmoji && !parent.avatarEmoji->empty()) name = plain(*parent.avatarEmoji) + " ";
    return name + (parent.displayName && !parent.displayName->empty() ? plain(*parent.displayName) : "Parent");
}

QWidget* titledFrame(const char* objectName, const char* title, QWidget* parent) {
    auto* frame = new QWidget(parent);
    frame->setObjectName(objectName);
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(24, 16, 24, 16);
    column->addWidget(plainLabel(title, frame));
    column->addStretch(1);
    return frame;
}

}  // namespace

QWidget* MainWindowParts::parentsStrip(const std::vector<AppState::PairedParentInfo>& parents,
                                       const std::optional<std::string>& selectedKey,
                                       std::function<void(const std::string&)> select, QWidget* parent) {
    auto* strip = new QWidget(parent);
    strip->setObjectName("parentsStripContent");
    auto* row = new QHBoxLayout(strip);
    row->setContentsMargins(24, 6, 24, 6);
    row->setSpacing(8);
    for (const auto& info : parents) {
        auto* button = new QPushButton(strip);
        button->setText(parentName(info));
        button->setCheckable(true);
        button->setChecked(selectedKey == info.publicKeyBase64);
        const std::string key = info.publicKeyBase64;
        QObject::connect(button, &QPushButton::clicked, strip, [select, key] {
            if (select) select(key);
        });
        row->addWidget(button);
    }
    row->addStretch(1);
    return strip;
}

QWidget* MainWindowParts::parentBadges(const std::vector<AppState::PairedParentInfo>& parents, QWidget* parent) {
    auto* badges = new QWidget(parent);
    badges->setObjectName("parentBadges");
    auto* row = new QHBoxLayout(badges);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    for (const auto& info : parents) {
        auto* badge = plainLabel(parentName(info), badges);
        badge->setObjectName("parentBadge");
        badge->setStyleSheet("QLabel { border: 1px solid rgba(52,199,89,160); border-radius: 8px; padding: 1px 6px; }");
        row->addWidget(badge);
    }
    return badges;
}

QWidget* MainWindowParts::parentSummary(QWidget* parent) { return titledFrame("parentSummary", "Summary", parent); }

QWidget* MainWindowParts::privacyBar(bool privacyMode, std::function<void(bool)> set, QWidget* parent) {
    auto* box = new QCheckBox("Privacy mode", parent);
    box->setObjectName("privacyBar");
    box->setChecked(privacyMode);
    QObject::connect(box, &QCheckBox::toggled, box, [set](bool on) {
        if (set) set(on);
    });
    return box;
}

QWidget* MainWindowParts::activityTab(int tab, QWidget* parent) {
    static const char* titles[] = {"Events", "Web", "Screen Time", "Rules"};
    return titledFrame("activityTab", titles[tab >= 0 && tab < 4 ? tab : 3], parent);
}

QMenu* MainWindowParts::gearMenu(GearActions actions, QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->setObjectName("gearMenu");
    auto add = [menu](const char* title, const char* symbol, std::function<void()> action) {
        QAction* item = menu->addAction(QString::fromUtf8(title));
        item->setData(QString::fromUtf8(symbol));
        QObject::connect(item, &QAction::triggered, menu, [action] {
            if (action) action();
        });
        return item;
    };
    add("Check for Updates…", "arrow.down.circle", actions.checkForUpdates);
    add("Uninstall Mirelane…", "trash", actions.uninstall);
    menu->addSeparator();
    add("Help & Support", "questionmark.circle", actions.helpAndSupport);
    add("About Mirelane", "info.circle", actions.about);
    return menu;
}

QDialog* MainWindowParts::pairingSheet(const PairingSheetArgs& args, QWidget* parent) {
    auto* sheet = new QDialog(parent);
    sheet->setObjectName("pairingSheet");
    sheet->setWindowModality(Qt::WindowModal);
    auto* column = new QVBoxLayout(sheet);
    column->addWidget(plainLabel("Pair with Parent's Phone", sheet));
    if (args.kidName) column->addWidget(plainLabel(plain(*args.kidName), sheet));
    auto* close = new QPushButton("Close", sheet);
    close->setObjectName("closeButton");
    QObject::connect(close, &QPushButton::clicked, sheet, &QDialog::reject);
    column->addWidget(close, 0, Qt::AlignRight);
    return sheet;
}

QDialog* MainWindowParts::uninstallSummarySheet(const UninstallSummary& summary, QWidget* parent) {
    auto* sheet = new QDialog(parent);
    sheet->setObjectName("uninstallSummarySheet");
    sheet->setWindowModality(Qt::WindowModal);
    auto* column = new QVBoxLayout(sheet);
    for (const auto& step : summary.steps) {
        column->addWidget(plainLabel((step.ok ? "✓ " : "✗ ") + plain(step.label) +
                                         (step.detail ? " — " + plain(*step.detail) : QString()),
                                     sheet));
    }
    auto* close = new QPushButton("Close", sheet);
    QObject::connect(close, &QPushButton::clicked, sheet, &QDialog::reject);
    column->addWidget(close, 0, Qt::AlignRight);
    return sheet;
}

}  // namespace mirelane
