#include "Mirelane/views/dashboard/ParentSummaryView.h"

#include <algorithm>

#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Mirelane/views/dashboard/ChromeRestartBanner.h"
#include "Mirelane/views/dashboard/CompetitionModeCard.h"
#include "Mirelane/views/dashboard/DashboardWidgets.h"
#include "Mirelane/views/dashboard/TodayPanelsView.h"

namespace mirelane {

using namespace dashboard;
using Section = ParentSummaryVM::Section;

namespace {

constexpr int kMaxWidth = 1100;

}  // namespace

ParentSummaryView::ParentSummaryView(std::unique_ptr<ParentSummaryVM> model, QWidget* parent)
    : QScrollArea(parent), model_(std::move(model)) {
    setObjectName("parentSummary");
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    // The scroll bar comes only when the page is taller than the window.
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    auto* canvas = new QWidget(this);
    auto* centring = new QHBoxLayout(canvas);
    centring->setContentsMargins(0, 0, 0, 0);
    auto* page = new QWidget(canvas);
    page->setObjectName("summaryColumn");
    page->setMaximumWidth(kMaxWidth);
    // The column takes the width available up to its maximum, centred
    // between the two spaces; it is laid out for that width, so its
    // wrapping texts get the height they need.
    centring->addStretch(0);
    centring->addWidget(page, 1);
    centring->addStretch(0);

    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(20);

    sections_[Section::healthHeader] = new HealthHeaderView(*model_, page);
    sections_[Section::screenTimeRow] = new StatTilesView(*model_, page);
    sections_[Section::chromeBanner] = new ChromeRestartBanner(model_->chromeRestart(), page);
    sections_[Section::competitionCard] = new CompetitionModeCard(model_->competition(), page);

    auto* panels = new QWidget(page);
    panels->setObjectName("todayPanels");
    auto* panelRow = new QHBoxLayout(panels);
    panelRow->setContentsMargins(0, 0, 0, 0);
    panelRow->setSpacing(14);
    panelRow->addWidget(new TopBlocksCardView(*model_, panels), 1);
    panelRow->addWidget(new ActivityTodayCardView(*model_, panels), 1);
    sections_[Section::panels] = panels;

    auto* rules = new RulesRowView(*model_, page);
    connect(rules, &QPushButton::clicked, this, [this] { model_->setShowRules(true); });
    sections_[Section::rulesRow] = rules;

    for (Section s : {Section::healthHeader, Section::screenTimeRow, Section::chromeBanner, Section::competitionCard,
                      Section::panels, Section::rulesRow}) {
        column->addWidget(sections_[s]);
    }
    column->addStretch(1);
    setWidget(canvas);

    QPointer<ParentSummaryView> self = this;
    model_->addObserver([self] {
        if (self) self->render();
    });
    render();
    model_->start();
}

ParentSummaryView::~ParentSummaryView() {
    if (rulesSheet_) rulesSheet_->disconnect(this);
}

QWidget* ParentSummaryView::section(Section section) const { return sections_.at(section); }

void ParentSummaryView::render() {
    const auto shown = model_->sections();
    for (const auto& [section, widget] : sections_) {
        widget->setVisible(std::find(shown.begin(), shown.end(), section) != shown.end());
    }
    sections_[Section::healthHeader]->setProperty("filterEnabled", model_->filterEnabled());
    const bool wantRules = model_->state().showRules;
    if (wantRules && !rulesSheet_) {
        QDialog* sheet = makeRulesSheet(model_->appState(), this);
        rulesSheet_ = sheet;
        connect(sheet, &QDialog::finished, this, [this, sheet] {
            if (rulesSheet_ == sheet) rulesSheet_ = nullptr;
            sheet->deleteLater();
            if (model_->state().showRules) model_->setShowRules(false);
        });
        sheet->open();
    } else if (!wantRules && rulesSheet_) {
        QDialog* sheet = rulesSheet_;
        rulesSheet_ = nullptr;
        sheet->reject();
    }
}

}  // namespace mirelane
