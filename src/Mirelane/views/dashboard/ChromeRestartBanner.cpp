#include "Mirelane/views/dashboard/ChromeRestartBanner.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "Mirelane/viewmodels/dashboard/ChromeRestartVM.h"
#include "Mirelane/views/dashboard/DashboardWidgets.h"
#include "Mirelane/views/Palette.h"
#include "Mirelane/views/SystemSymbols.h"
#include "Mirelane/views/rules/RuleGlyphs.h"

namespace mirelane {

using namespace dashboard;

ChromeRestartBanner::ChromeRestartBanner(ChromeRestartVM& model, QWidget* parent) : QFrame(parent), model_(model) {
    setObjectName("chromeBanner");
    setAttribute(Qt::WA_StyledBackground, true);
    setProperty("cornerRadius", 12);
    // Opaque: the banner is also drawn on its own, over nothing.
    setStyleSheet(QString("#chromeBanner { background: %1; border: 1px solid %2; border-radius: 12px; }")
                      .arg(palette::tint(palette::kAccent, 20, this), palette::tint(palette::kAccent, 77, this)));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(14);
    auto* icon = new QLabel(this);
    icon->setObjectName("chromeIcon");
    icon->setPixmap(symbolPixmap("arrow.triangle.2.circlepath", colourOf(roleColour("blue").toStdString()), 24));
    icon->setProperty("symbol", "arrow.triangle.2.circlepath");
    row->addWidget(icon);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    auto* title = plainLabel(ChromeRestartVM::kTitle, this, "chromeTitle");
    QFont titleFont = title->font();
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    auto* detail = plainLabel(ChromeRestartVM::kDetail, this, "chromeDetail");
    detail->setWordWrap(true);
    setTextStyle(detail, -1.5);
    detail->setStyleSheet(QString("color: %1;").arg(kSecondary));
    texts->addWidget(title);
    texts->addWidget(detail);
    row->addLayout(texts, 1);
    dismiss_ = new QPushButton(ChromeRestartVM::kDismiss, this);
    dismiss_->setObjectName("chromeDismiss");
    restart_ = new QPushButton(ChromeRestartVM::kRestart, this);
    restart_->setObjectName("chromeRestart");
    restart_->setStyleSheet(QString("QPushButton { background: %1; color: white; border-radius: 5px; "
                                    "padding: 4px 10px; }")
                                .arg(roleColour("blue")));
    row->addWidget(dismiss_);
    row->addWidget(restart_);

    connect(dismiss_, &QPushButton::clicked, this, [this] { model_.dismiss(); });
    connect(restart_, &QPushButton::clicked, this, [this] { model_.askToRestart(); });
    QPointer<ChromeRestartBanner> self = this;
    model_.addObserver([self] {
        if (self) self->render();
    });
    render();
}

ChromeRestartBanner::~ChromeRestartBanner() {
    if (confirm_) confirm_->disconnect(this);
}

void ChromeRestartBanner::render() {
    const bool want = model_.showConfirm();
    if (want && !confirm_) {
        auto* box = plainMessageBox(ChromeRestartVM::kConfirmTitle, ChromeRestartVM::kConfirmTitle,
                                    ChromeRestartVM::kConfirmMessage, this);
        box->setObjectName("chromeRestartConfirm");
        box->setStandardButtons(QMessageBox::NoButton);
        QPushButton* now = box->addButton(ChromeRestartVM::kRestartNow, QMessageBox::AcceptRole);
        now->setObjectName("chromeRestartNow");
        QPushButton* later = box->addButton(ChromeRestartVM::kNotNow, QMessageBox::RejectRole);
        later->setObjectName("chromeNotNow");
        confirm_ = box;
        connect(box, &QMessageBox::finished, this, [this, box, now] {
            if (confirm_ == box) confirm_ = nullptr;
            box->deleteLater();
            if (box->clickedButton() == now) {
                model_.restartChrome();
            } else if (model_.showConfirm()) {
                model_.closeConfirm();
            }
        });
        box->open();
    } else if (!want && confirm_) {
        QMessageBox* box = confirm_;
        confirm_ = nullptr;
        box->reject();
    }
}

}  // namespace mirelane
