#include "Mirelane/views/dashboard/TodayPanelsView.h"

#include <QDialogButtonBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QScrollArea>
#include <QVBoxLayout>

#include "Mirelane/core/AppState.h"
#include "Mirelane/viewmodels/dashboard/ActivityLabels.h"
#include "Mirelane/views/CardParts.h"
#include "Mirelane/views/dashboard/DashboardWidgets.h"
#include "Mirelane/views/rules/RuleEditorView.h"
#include "Mirelane/views/SystemSymbols.h"
#include "MirelaneApple/policy/AppSignature.h"
#include "MirelanePlatform/AppNames.h"

namespace mirelane {

using namespace dashboard;

namespace {

constexpr const char* kGreen = "22,104,44";
constexpr const char* kOrangeRGB = "150,60,0";
constexpr const char* kRed = "176,32,28";
constexpr const char* kSecondaryRGB = "92,92,96";

const char* tint(TodayPanels::Colour colour) {
    switch (colour) {
    case TodayPanels::Colour::green: return kGreen;
    case TodayPanels::Colour::orange: return kOrangeRGB;
    case TodayPanels::Colour::red: return kRed;
    case TodayPanels::Colour::secondary: return kSecondaryRGB;
    }
    return kSecondaryRGB;
}

QString q(const std::string& text) { return QString::fromStdString(text); }

QLabel* styled(QLabel* label, TextStyle style, QFont::Weight weight = QFont::Normal, bool secondary = false) {
    QFont font = styledFont(label->font(), style);
    font.setWeight(weight);
    label->setFont(font);
    if (secondary) label->setStyleSheet(QString("color: %1;").arg(kSecondary));
    return label;
}

QLabel* symbol(const std::string& name, QWidget* parent, const QString& colour, int width) {
    auto* label = symbolLabel(name, colourOf(colour.toStdString()), parent->font().pointSizeF() + 1, parent);
    label->setObjectName("symbol");
    label->setAlignment(Qt::AlignCenter);
    if (width > 0) label->setFixedWidth(width);
    return label;
}

QFrame* divider(QWidget* parent) {
    QFrame* line = cardDivider(parent);
    line->setObjectName("divider");
    return line;
}

void clear(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        } else if (QLayout* inner = item->layout()) {
            clear(inner);
        }
        delete item;
    }
}

// The card's title row: the title, then flexible space.
QHBoxLayout* titleRow(const char* title, QWidget* parent, QVBoxLayout* column) {
    auto* row = new QHBoxLayout();
    row->setContentsMargins(14, 12, 14, 8);
    row->addWidget(styled(plainLabel(title, parent, "cardTitle"), TextStyle::body, QFont::DemiBold));
    row->addStretch(1);
    column->addLayout(row);
    return row;
}

QLabel* sectionHeader(const QString& name, QWidget* parent) {
    auto* label = styled(plainLabel(name.toUpper(), parent, "sectionHeader"), TextStyle::caption2, QFont::DemiBold, true);
    QFont font = label->font();
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
    label->setFont(font);
    label->setContentsMargins(14, 10, 14, 4);
    return label;
}

QLabel* emptyText(const QString& text, QWidget* parent) {
    auto* label = styled(plainLabel(text, parent, "emptyText"), TextStyle::callout, QFont::Normal, true);
    // A style sheet sets a label's margins from its own box when the label is
    // polished, so the inset goes there, beside the colour.
    label->setStyleSheet(label->styleSheet() + QString(" padding: 16px 14px;"));
    label->setWordWrap(true);
    return label;
}

// A list panel's parts: the title row and the column its rows go in.
struct ListPanel {
    QHBoxLayout* titleRow;
    QVBoxLayout* body;
};

// `panel` in the summary panel's look: its title row, a divider, then the
// rows' column, kept at the top when the panel is given more height.
ListPanel listPanel(QFrame* panel, const char* objectName, const char* title) {
    makePanelCard(panel, objectName);
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    ListPanel parts{titleRow(title, panel, column), new QVBoxLayout()};
    column->addWidget(divider(panel));
    parts.body->setContentsMargins(0, 0, 0, 0);
    parts.body->setSpacing(0);
    column->addLayout(parts.body);
    column->addStretch(1);
    return parts;
}

// A section's lines, one per item as `makeLine` builds it, a divider between two.
template <typename Items, typename MakeLine>
void addLines(QVBoxLayout* body, QWidget* parent, const Items& items, MakeLine makeLine) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        body->addWidget(makeLine(items[i]));
        if (i + 1 < items.size()) body->addWidget(divider(parent));
    }
}

// A list row: items 10 apart, centred, padded 14 and 8.
QWidget* listRow(const char* name, QWidget* parent, QHBoxLayout*& row, int spacing = 10) {
    auto* widget = new QWidget(parent);
    widget->setObjectName(name);
    row = new QHBoxLayout(widget);
    row->setContentsMargins(14, 8, 14, 8);
    row->setSpacing(spacing);
    return widget;
}

// The app's own icon when the catalogue knows its identifier and the
// application is installed with an icon; else the orange badge symbol.
QWidget* appIcon(const std::string& name, const AppNames* appNames, QWidget* parent) {
    std::optional<QIcon> icon;
    if (const AppSignature* known = AppSignature::lookup(name); known && appNames) {
        if (auto application = appNames->application(known->bundleId)) {
            if (auto iconName = AppNames::iconName(*application)) {
                const QString named = q(*iconName);
                QIcon found = QFileInfo(named).isAbsolute() ? QIcon(named) : QIcon::fromTheme(named);
                if (!found.isNull()) icon = found;
            }
        }
    }
    if (!icon) {
        auto* fallback = symbol("app.badge.checkmark", parent, kOrange, 22);
        fallback->setFixedHeight(22);
        return fallback;
    }
    auto* label = new QLabel(parent);
    label->setObjectName("appIcon");
    label->setFixedSize(22, 22);
    label->setPixmap(icon->pixmap(22, 22));
    return label;
}

}  // namespace

// ---- Health header ----

HealthHeaderView::HealthHeaderView(ParentSummaryVM& model, QWidget* parent) : QFrame(parent), model_(model) {
    setObjectName("healthHeader");
    setAttribute(Qt::WA_StyledBackground, true);
    setProperty("cornerRadius", 12);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(20, 20, 20, 20);
    row->setSpacing(14);
    icon_ = plainLabel("", this, "healthIcon");
    row->addWidget(icon_);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    title_ = styled(plainLabel("", this, "healthTitle"), TextStyle::title2, QFont::DemiBold);
    subtitle_ = styled(plainLabel("", this, "healthSubtitle"), TextStyle::callout, QFont::Normal, true);
    title_->setWordWrap(true);
    subtitle_->setWordWrap(true);
    texts->addWidget(title_);
    texts->addWidget(subtitle_);
    row->addLayout(texts, 1);
    hint_ = styled(plainLabel(TodayPanels::kReinstallHint, this, "reinstallHint"), TextStyle::caption, QFont::Normal,
                   true);
    row->addWidget(hint_, 0, Qt::AlignRight | Qt::AlignVCenter);
    QPointer<HealthHeaderView> self = this;
    model_.addObserver([self] {
        if (self) self->render();
    });
    render();
}

void HealthHeaderView::render() {
    TodayPanels::Health health = model_.health();
    if (drawn_ && health == shown_) return;
    drawn_ = true;
    shown_ = std::move(health);
    const QString rgb = tint(shown_.color);
    setStyleSheet(QString("#healthHeader { background: rgba(%1,20); border: 1px solid rgba(%1,64); border-radius: 12px; }")
                      .arg(rgb));
    setProperty("tint", rgb);
    showSymbol(icon_, shown_.icon, colourOf(rgb.toStdString()), 36);
    title_->setText(q(shown_.title));
    subtitle_->setText(q(shown_.subtitle));
    hint_->setVisible(shown_.showReinstallHint);
}

// ---- Stat tiles ----

StatTilesView::StatTilesView(ParentSummaryVM& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName("screenTimeRow");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(14);
    blocks_ = makeTile("blocksTile", this, row);
    screenTime_ = makeTile("screenTimeTile", this, row);
    QPointer<StatTilesView> self = this;
    model_.addObserver([self] {
        if (self) self->render();
    });
    render();
}

StatTilesView::Tile StatTilesView::makeTile(const char* name, QWidget* parent, QHBoxLayout* row) {
    QFrame* card = panelCard(name, parent);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(4);
    auto* valueLine = new QHBoxLayout();
    valueLine->setSpacing(4);
    Tile tile;
    tile.value = plainLabel("", card, "tileValue");
    QFont big = tile.value->font();
    big.setPointSize(32);
    big.setWeight(QFont::DemiBold);
    tile.value->setFont(big);
    tile.unit = styled(plainLabel("", card, "tileUnit"), TextStyle::title3, QFont::Normal, true);
    valueLine->addWidget(tile.value, 0, Qt::AlignBaseline);
    valueLine->addWidget(tile.unit, 0, Qt::AlignBaseline);
    valueLine->addStretch(1);
    column->addLayout(valueLine);
    tile.label = styled(plainLabel("", card, "tileLabel"), TextStyle::caption, QFont::Normal, true);
    column->addWidget(tile.label);
    row->addWidget(card, 1);
    return tile;
}

void StatTilesView::show(const Tile& tile, const TodayPanels::StatTile& content) {
    tile.value->setText(q(content.value));
    tile.unit->setText(q(content.unit));
    tile.unit->setVisible(!content.unit.empty());
    tile.label->setText(q(content.label));
}

void StatTilesView::render() {
    EventReader& reader = model_.appState().eventReader();
    show(blocks_, TodayPanels::blocksTile(reader.hasLoadedOnce(), reader.totalBlocks()));
    show(screenTime_, TodayPanels::screenTimeTile(model_.appState().fields().screenTimeMinutes));
}

// ---- Top blocks today ----

TopBlocksCardView::TopBlocksCardView(ParentSummaryVM& model, QWidget* parent)
    : QFrame(parent), model_(model) {
    const ListPanel parts = listPanel(this, "topBlocksPanel", "Top blocks today");
    titleRow_ = parts.titleRow;
    body_ = parts.body;
    QPointer<TopBlocksCardView> self = this;
    model_.addObserver([self] {
        if (self) self->render();
    });
    render();
}

void TopBlocksCardView::render() {
    const bool loaded = model_.appState().eventReader().hasLoadedOnce();
    auto blocks = model_.topBlocks(TodayPanels::kTopAppLimit, TodayPanels::kTopSiteLimit);
    auto wanted = std::make_pair(loaded, blocks);
    if (drawn_ == wanted) return;
    drawn_ = std::move(wanted);
    const auto& [apps, sites] = blocks;
    const bool any = !apps.empty() || !sites.empty();
    if (any && !clear_) {
        clear_ = new QPushButton("Clear", this);
        clear_->setObjectName("clearBlocksButton");
        clear_->setFlat(true);
        clear_->setCursor(Qt::PointingHandCursor);
        clear_->setStyleSheet(QString("QPushButton { color: %1; border: none; padding-right: 14px; }").arg(kAccent));
        clear_->setFont(styledFont(clear_->font(), TextStyle::caption));
        connect(clear_, &QPushButton::clicked, this, [this] { model_.clearEvents(); });
        titleRow_->addWidget(clear_);
    } else if (!any && clear_) {
        clear_->hide();
        clear_->setParent(nullptr);
        clear_->deleteLater();
        clear_ = nullptr;
    }
    clear(body_);
    if (!loaded) {
        auto* line = new QWidget(this);
        line->setObjectName("loadingBlocks");
        auto* row = new QHBoxLayout(line);
        row->setContentsMargins(14, 16, 14, 16);
        row->setSpacing(8);
        auto* spinner = new QProgressBar(line);
        spinner->setRange(0, 0);
        spinner->setTextVisible(false);
        spinner->setFixedSize(36, 8);
        row->addWidget(spinner, 0, Qt::AlignVCenter);
        row->addWidget(styled(plainLabel("Loading recent blocks\u2026", line), TextStyle::callout, QFont::Normal, true),
                       0, Qt::AlignVCenter);
        row->addStretch(1);
        body_->addWidget(line);
        return;
    }
    if (!any) {
        body_->addWidget(emptyText("Nothing blocked today \u2014 clean day.", this));
        return;
    }
    if (!apps.empty()) {
        body_->addWidget(sectionHeader("Apps", this));
        addLines(body_, this, apps, [this](const auto& app) {
            QHBoxLayout* row = nullptr;
            QWidget* line = listRow("blockedAppRow", this, row);
            line->setProperty("name", q(app.name));
            row->addWidget(appIcon(app.name, model_.appNames(), line));
            row->addWidget(styled(plainLabel(q(app.name), line, "appName"), TextStyle::callout, QFont::DemiBold));
            row->addStretch(1);
            auto* badge =
                plainLabel(QString::fromUtf8("blocked \u00d7") + QString::number(app.count), line, "blockedBadge");
            badge->setFont(styledFont(badge->font(), TextStyle::caption));
            badge->setStyleSheet(QString("QLabel { color: white; background: %1; border-radius: 9px; padding: 3px 8px; }")
                                     .arg(kOrange));
            row->addWidget(badge);
            return line;
        });
    }
    if (!apps.empty() && !sites.empty()) body_->addWidget(divider(this));
    if (!sites.empty()) {
        body_->addWidget(sectionHeader("Sites", this));
        addLines(body_, this, sites, [this](const auto& site) {
            QHBoxLayout* row = nullptr;
            QWidget* line = listRow("blockedSiteRow", this, row, 6);
            line->setProperty("domain", q(site.domain));
            row->addWidget(symbol("globe", line, kSecondary, 22));
            auto* texts = new QVBoxLayout();
            texts->setSpacing(1);
            texts->addWidget(styled(plainLabel(q(site.domain), line, "siteDomain"), TextStyle::callout));
            if (!site.categories.empty()) {
                texts->addWidget(styled(plainLabel(q(TodayPanels::siteCategoryText(site)), line, "siteCategories"), TextStyle::caption2, QFont::Normal, true));
            }
            row->addLayout(texts, 1);
            row->addWidget(
                styled(plainLabel(QString::fromUtf8("\u00d7") + QString::number(site.count), line, "siteCount"),
                       TextStyle::caption, QFont::Normal, true));
            return line;
        });
    }
}

// ---- Activity today ----

ActivityTodayCardView::ActivityTodayCardView(ParentSummaryVM& model, QWidget* parent)
    : QFrame(parent), model_(model) {
    body_ = listPanel(this, "activityPanel", "Activity today").body;
    QPointer<ActivityTodayCardView> self = this;
    model_.addObserver([self] {
        if (self) self->render();
    });
    render();
}

void ActivityTodayCardView::render() {
    // Nothing in the app gathers per-domain statistics: the map is empty and
    // the chat-services section stays hidden.
    const std::map<std::string, WebActivityTracker::DomainStat> stats;
    const auto chats = TodayPanels::chatServiceRows(stats);
    std::vector<std::pair<std::string, std::int64_t>> apps;
    for (const auto& app : model_.appState().fields().topApps) apps.emplace_back(app.bundleId, app.minutes);
    if (drawn_ == apps) return;
    drawn_ = apps;
    clear(body_);
    if (!chats.empty()) {
        body_->addWidget(sectionHeader("Chat services watched", this));
        addLines(body_, this, chats, [this](const auto& chat) {
            QHBoxLayout* row = nullptr;
            QWidget* line = listRow("chatServiceRow", this, row);
            row->addWidget(symbol(chat.icon, line, kAccent, 22));
            auto* texts = new QVBoxLayout();
            texts->setSpacing(1);
            texts->addWidget(styled(plainLabel(q(chat.name), line), TextStyle::callout, QFont::Medium));
            texts->addWidget(styled(plainLabel(q(chat.note), line), TextStyle::caption2, QFont::Normal, true));
            row->addLayout(texts, 1);
            row->addWidget(styled(plainLabel(q(ParentSummaryVM::minutesText(chat.minutes)), line), TextStyle::callout,
                                  QFont::Normal, true));
            return line;
        });
        body_->addWidget(divider(this));
    }
    body_->addWidget(sectionHeader("Apps", this));
    if (apps.empty()) {
        body_->addWidget(emptyText("No app usage recorded yet today.", this));
        return;
    }
    addLines(body_, this, apps, [this](const auto& app) {
        QHBoxLayout* row = nullptr;
        QWidget* line = listRow("appUsageRow", this, row);
        row->addWidget(styled(plainLabel(q(appDisplayName(app.first, model_.appNames())), line, "appUsageName"),
                              TextStyle::callout));
        row->addStretch(1);
        row->addWidget(styled(plainLabel(q(ParentSummaryVM::minutesText(app.second)), line, "appUsageMinutes"),
                              TextStyle::callout, QFont::Normal, true));
        return line;
    });
}

// ---- Rules row and sheet ----

RulesRowView::RulesRowView(ParentSummaryVM& model, QWidget* parent) : QPushButton(parent), model_(model) {
    setObjectName("rulesRow");
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet("#rulesRow { background: palette(base); border: 1px solid rgba(142,142,147,51); "
                  "border-radius: 10px; text-align: left; }");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 14, 14, 14);
    row->addWidget(symbol("slider.horizontal.3", this, "palette(text)", 0));
    row->addWidget(styled(plainLabel("Manage rules", this, "rulesTitle"), TextStyle::callout, QFont::Medium));
    row->addStretch(1);
    count_ = styled(plainLabel("", this, "rulesCount"), TextStyle::caption, QFont::Normal, true);
    row->addWidget(count_);
    row->addWidget(symbol("chevron.right", this, kSecondary, 0));
    for (QLabel* label : findChildren<QLabel*>()) label->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    setMinimumHeight(sizeHint().height());
    QPointer<RulesRowView> self = this;
    model_.addObserver([self] {
        if (self) self->render();
    });
    render();
}

void RulesRowView::render() {
    AppState& app = model_.appState();
    const AppState::Fields f = app.fields();
    count_->setText(q(TodayPanels::activeRulesText(
        f.rules, TodayPanels::serviceDown(f.hasLoadedDaemonState, app.daemonClient().isConnected()))));
    setMinimumHeight(layout()->sizeHint().height());
}

QWidget* rulesSheetContent(AppState& appState, QWidget* parent) { return new RuleEditorView(appState, parent); }

QDialog* makeRulesSheet(AppState& appState, QWidget* parent) {
    auto* sheet = new QDialog(parent);
    sheet->setObjectName("rulesSheet");
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setMinimumSize(520, 480);
    auto* column = new QVBoxLayout(sheet);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* header = new QHBoxLayout();
    header->setContentsMargins(12, 12, 12, 12);
    header->addWidget(styled(plainLabel("Rules", sheet, "sheetTitle"), TextStyle::title3, QFont::DemiBold));
    header->addStretch(1);
    auto* done = new QPushButton("Done", sheet);
    done->setObjectName("doneButton");
    done->setDefault(true);
    done->setAutoDefault(true);
    QObject::connect(done, &QPushButton::clicked, sheet, &QDialog::accept);
    header->addWidget(done);
    column->addLayout(header);
    column->addWidget(divider(sheet));
    auto* scroll = new QScrollArea(sheet);
    scroll->setObjectName("rulesScroll");
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* holder = new QWidget(scroll);
    auto* padded = new QVBoxLayout(holder);
    padded->setContentsMargins(20, 20, 20, 20);
    padded->addWidget(rulesSheetContent(appState, holder));
    padded->addStretch(1);
    scroll->setWidget(holder);
    column->addWidget(scroll, 1);
    done->setFocus();
    return sheet;
}

}  // namespace mirelane
