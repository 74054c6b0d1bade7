#include "Mirelane/views/dashboard/CompetitionModeCard.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "Mirelane/views/FailureText.h"
#include "Mirelane/views/ViewText.h"
#include "Mirelane/viewmodels/dashboard/CompetitionModeVM.h"
#include "Mirelane/views/dashboard/DashboardWidgets.h"
#include "Mirelane/views/Palette.h"
#include "Mirelane/views/SystemSymbols.h"
#include "Mirelane/views/rules/RuleGlyphs.h"

namespace mirelane {

using namespace dashboard;
using Card = CompetitionModeVM::Card;

CompetitionModeCard::CompetitionModeCard(CompetitionModeVM& model, QWidget* parent) : QFrame(parent), model_(model) {
    setObjectName("competitionCard");
    setAttribute(Qt::WA_StyledBackground, true);
    setProperty("cornerRadius", 12);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(14);
    icon_ = plainLabel("", this, "competitionIcon");
    row->addWidget(icon_);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    title_ = plainLabel("", this, "competitionTitle");
    QFont titleFont = title_->font();
    titleFont.setWeight(QFont::DemiBold);
    title_->setFont(titleFont);
    detail_ = plainLabel("", this, "competitionDetail");
    setTextStyle(detail_, -1.5);
    detail_->setStyleSheet(QString("color: %1;").arg(kSecondary));
    texts->addWidget(title_);
    texts->addWidget(detail_);
    row->addLayout(texts, 1);

    badge_ = new QWidget(this);
    badge_->setObjectName("competitionBadge");
    auto* badgeRow = new QHBoxLayout(badge_);
    badgeRow->setContentsMargins(10, 4, 10, 4);
    badgeRow->setSpacing(6);
    auto* spinner = new QProgressBar(badge_);
    spinner->setRange(0, 0);  // busy
    spinner->setTextVisible(false);
    spinner->setFixedSize(16, 16);
    badgeRow->addWidget(spinner);
    badgeText_ = plainLabel("", badge_, "competitionBadgeText");
    badgeText_->setStyleSheet(QString("color: %1;").arg(kSecondary));
    badgeRow->addWidget(badgeText_);
    row->addWidget(badge_);

    button_ = new QPushButton(this);
    button_->setObjectName("competitionButton");
    row->addWidget(button_);
    connect(button_, &QPushButton::clicked, this, [this] {
        if (model_.card().card == Card::active) {
            model_.stop();
        } else if (model_.card().card == Card::start) {
            model_.start();
        }
    });

    countdown_ = new QTimer(this);
    countdown_->setInterval(1000);
    connect(countdown_, &QTimer::timeout, this, [this] { render(); });

    QPointer<CompetitionModeCard> self = this;
    model_.addObserver([self] {
        if (self) self->render();
    });
    render();
}

CompetitionModeCard::~CompetitionModeCard() {
    if (alert_) alert_->disconnect(this);
}

void CompetitionModeCard::render() {
    const CompetitionModeVM::CardLook look = model_.card();
    const QString rgb = roleRGB(look.tint);
    const bool orange = std::string_view(look.tint) == "orange";
    // Opaque: the card is also drawn on its own, over nothing.
    setStyleSheet(QString("#competitionCard { background: %1; border: 1px solid %2; border-radius: 12px; }")
                      .arg(palette::tint(rgb, orange ? 20 : 15, this), palette::tint(rgb, orange ? 77 : 51, this)));
    setProperty("card", static_cast<int>(look.card));
    icon_->setPixmap(symbolPixmap(look.icon, colourOf(roleColour(look.tint).toStdString()), 28));
    icon_->setProperty("symbol", QString::fromUtf8(look.icon));
    title_->setText(QString::fromStdString(look.title));
    detail_->setText(QString::fromStdString(look.detail));
    // A full-height detail keeps all its lines; the active one stays on one.
    detail_->setWordWrap(look.fullHeightDetail);
    badge_->setVisible(look.badge.has_value());
    badgeText_->setText(look.badge ? QString::fromStdString(*look.badge) : QString());
    button_->setVisible(look.button.has_value());
    button_->setText(look.button ? buttonText(*look.button) : QString());
    button_->setStyleSheet(look.card == Card::start
                               ? QString("QPushButton { background: %1; color: white; border-radius: 5px; "
                                         "padding: 4px 10px; }")
                                     .arg(kOrange)
                               : QString("QPushButton { color: %1; }").arg(kOrange));
    if (look.card == Card::active) {
        if (!countdown_->isActive()) countdown_->start();
    } else {
        countdown_->stop();
    }

    const auto& state = model_.state();
    if (state.showError && !alert_) {
        auto* box = new QMessageBox(this);
        box->setWindowModality(Qt::WindowModal);
        fillAlert(box, CompetitionModeVM::kErrorTitle, state.errorMessage);
        box->setObjectName("competitionErrorAlert");
        box->setStandardButtons(QMessageBox::NoButton);
        box->addButton("OK", QMessageBox::RejectRole);
        alert_ = box;
        connect(box, &QMessageBox::finished, this, [this, box] {
            if (alert_ == box) alert_ = nullptr;
            box->deleteLater();
            if (model_.state().showError) model_.dismissError();
        });
        box->open();
    } else if (!state.showError && alert_) {
        QMessageBox* box = alert_;
        alert_ = nullptr;
        box->reject();
    }
}

}  // namespace mirelane
