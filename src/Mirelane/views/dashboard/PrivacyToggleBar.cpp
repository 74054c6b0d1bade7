#include "Mirelane/views/dashboard/PrivacyToggleBar.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "Mirelane/views/SystemSymbols.h"
#include "Mirelane/views/dashboard/DashboardWidgets.h"

namespace mirelane {

using namespace dashboard;

PrivacyToggleBar::PrivacyToggleBar(bool privacyMode, std::function<void(bool)> write, QWidget* parent)
    : QWidget(parent), write_(std::move(write)) {
    setObjectName("privacyBar");
    setAttribute(Qt::WA_StyledBackground, true);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(10);
    icon_ = plainLabel(QString(), this, "privacyIcon");
    icon_->setFixedWidth(22);
    icon_->setAlignment(Qt::AlignCenter);
    row->addWidget(icon_);

    auto* texts = new QVBoxLayout();
    texts->setSpacing(1);
    auto* first = new QHBoxLayout();
    first->setSpacing(6);
    auto* title = plainLabel("Privacy mode", this, "privacyTitle");
    setTextStyle(title, -0.5, true);
    first->addWidget(title);
    badge_ = plainLabel(QString(), this, "privacyBadge");
    setTextStyle(badge_, -1.5);
    first->addWidget(badge_);
    first->addStretch(1);
    texts->addLayout(first);
    detail_ = plainLabel(QString(), this, "privacyDetail");
    setTextStyle(detail_, -1.5);
    detail_->setWordWrap(true);
    texts->addWidget(detail_);
    row->addLayout(texts, 1);

    toggle_ = new QCheckBox(this);
    toggle_->setObjectName("privacySwitch");
    toggle_->setAccessibleName("Privacy mode");
    row->addWidget(toggle_, 0, Qt::AlignVCenter);
    connect(toggle_, &QCheckBox::toggled, this, [this](bool on) {
        if (on == privacyMode_) return;
        if (write_) write_(on);
    });
    setPrivacyMode(privacyMode);
}

void PrivacyToggleBar::setPrivacyMode(bool on) {
    privacyMode_ = on;
    const QString colour = on ? kAccent : kOrange;
    const QString rgb = on ? palette::kAccent : palette::kOrange;
    setProperty("stateColour", on ? "accent" : "orange");
    setStyleSheet(QString("#privacyBar { background: rgba(%1,%2); border-radius: 6px; }").arg(rgb).arg(on ? 15 : 20));
    showSymbol(icon_, on ? "eye.slash.fill" : "eye", colourOf(colour.toStdString()), font().pointSizeF() + 1);
    badge_->setText(on ? "On" : "Off");
    // White on the state's colour, as a filled button: a tinted pill over
    // the bar's own tint read at about 4.3:1.
    badge_->setStyleSheet(QString("color: white; background: %1; border-radius: 3px; padding: 1px 5px;").arg(colour));
    detail_->setText(QString::fromUtf8(on ? kOnText : kOffText));
    detail_->setStyleSheet(QString("color: %1;").arg(kSecondary));
    const QSignalBlocker quiet(toggle_);
    toggle_->setChecked(on);
}

}  // namespace mirelane
