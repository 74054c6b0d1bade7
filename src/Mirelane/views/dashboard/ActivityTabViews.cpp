#include "Mirelane/views/dashboard/ActivityTabViews.h"

#include <QButtonGroup>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QIcon>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstdio>

#include "Mirelane/core/AppState.h"
#include "Mirelane/viewmodels/ParentWording.h"
#include "Mirelane/viewmodels/dashboard/ActivityLabels.h"
#include "Mirelane/viewmodels/mainwindow/MainWindowVM.h"
#include "Mirelane/views/CardParts.h"
#include "Mirelane/views/SystemSymbols.h"
#include "Mirelane/views/dashboard/DashboardWidgets.h"
#include "MirelanePlatform/base/Clock.h"

namespace mirelane {

using namespace dashboard;

namespace {

constexpr const char* kGreen = "rgb(22,104,44)";
constexpr const char* kRed = "rgb(176,32,28)";

QString q(const std::string& text) { return QString::fromStdString(text); }

const char* tintColour(ActivityTint tint) {
    switch (tint) {
    case ActivityTint::orange: return kOrange;
    case ActivityTint::green: return kGreen;
    case ActivityTint::red: return kRed;
    case ActivityTint::secondary: return kSecondary;
    case ActivityTint::accent: return kAccent;
    }
    return kAccent;
}

const char* tintName(ActivityTint tint) {
    switch (tint) {
    case ActivityTint::orange: return "orange";
    case ActivityTint::green: return "green";
    case ActivityTint::red: return "red";
    case ActivityTint::secondary: return "secondary";
    case ActivityTint::accent: return "accent";
    }
    return "accent";
}

QLabel* symbolLabel(const std::string& symbol, const char* colour, QWidget* parent) {
    auto* label = mirelane::symbolLabel(symbol, colourOf(colour), parent->font().pointSizeF() + 1, parent);
    label->setObjectName("rowIcon");
    label->setFixedWidth(20);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

QLabel* secondary(const QString& text, QWidget* parent, const char* name, double delta = -1.5) {
    auto* label = plainLabel(text, parent, name);
    setTextStyle(label, delta);
    label->setStyleSheet(QString("color: %1;").arg(kSecondary));
    return label;
}

// A one-line label that cuts a long text at its end.
class ElidedLabel final : public QLabel {
public:
    ElidedLabel(const QString& text, QWidget* parent) : QLabel(parent), full_(text) {
        setTextFormat(Qt::PlainText);
        setText(text);
        setMinimumWidth(40);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        setText(fontMetrics().elidedText(full_, Qt::ElideRight, width()));
    }

private:
    QString full_;
};

// A list card: its column, which starts with the header row (title, space,
// and the right-hand items) and a divider.
struct HeadedCard {
    QFrame* card;
    QVBoxLayout* column;
    QHBoxLayout* header;
};

HeadedCard headedCard(const char* objectName, const char* title, QWidget* parent) {
    QFrame* card = listCard(objectName, parent);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    cardHeaderRow(row, plainLabel(title, card, "cardTitle"));
    column->addLayout(row);
    column->addWidget(cardDivider(card));
    return {card, column, row};
}

// A list row: symbol, two text lines, space, and the right-hand items.
QHBoxLayout* listRow(QVBoxLayout* card, QWidget* parent, QLabel* icon, const QString& first, const QString& second) {
    auto* row = new QHBoxLayout();
    row->setContentsMargins(12, 5, 12, 5);
    row->setSpacing(10);
    row->addWidget(icon);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(1);
    auto* title = new ElidedLabel(first, parent);
    title->setObjectName("rowTitle");
    texts->addWidget(title);
    auto* subtitle = secondary(second, parent, "rowSubtitle", -2);
    texts->addWidget(subtitle);
    row->addLayout(texts, 1);
    card->addLayout(row);
    return row;
}

// Puts `next` in the place of `old`. The old content goes later: a click on
// one of its buttons may be what asked for the new one.
QWidget* replace(QWidget* old, QWidget* next, QVBoxLayout* layout) {
    if (old) {
        // The layout hands back the old widget's item, which is ours to free.
        delete layout->replaceWidget(old, next);
        old->hide();
        old->deleteLater();
    } else {
        layout->addWidget(next);
    }
    return next;
}

Date now(MainWindowVM& model) {
    const Clock* clock = model.environment().details.clock;
    return (clock ? *clock : Clock::system()).now();
}

// "rgb(r,g,b)", the form the style sheets take, as a colour.
QColor fromRGBText(const char* text) {
    int r = 0, g = 0, b = 0;
    if (std::sscanf(text, "rgb(%d,%d,%d)", &r, &g, &b) != 3) return QColor(Qt::gray);
    return QColor(r, g, b);
}

// The installed application's file icon stretched to 20 x 20; else the
// "app" symbol in the secondary colour.
QLabel* appIcon(const std::string& bundleID, const AppNames* names, QWidget* parent) {
    const auto file = appIconFile(bundleID, names);
    QIcon icon;
    if (file) icon = QFileIconProvider().icon(QFileInfo(q(file->string())));
    if (icon.isNull()) {
        QLabel* symbol = symbolLabel("app", kSecondary, parent);
        symbol->setFixedSize(20, 20);
        return symbol;
    }
    auto* label = new QLabel(parent);
    label->setObjectName("rowIcon");
    label->setProperty("iconFile", q(file->string()));
    label->setFixedSize(20, 20);
    label->setScaledContents(true);
    label->setPixmap(icon.pixmap(40, 40));
    return label;
}

}  // namespace

UsageBar::UsageBar(std::optional<double> width, const char* rgb, QWidget* parent)
    : QWidget(parent), width_(width), colour_(fromRGBText(rgb)) {
    setObjectName("usageBar");
    setFixedSize(int(screentime::kBarSlotWidth), 14);
}

void UsageBar::paintEvent(QPaintEvent*) {
    if (!width_ || *width_ <= 0) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor colour = colour_;
    colour.setAlphaF(0.3);
    QPainterPath path;
    path.addRoundedRect(QRectF(width() - *width_, 0, *width_, 14), 3, 3);
    painter.fillPath(path, colour);
}

// ---- Events

EventsTabView::EventsTabView(MainWindowVM& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName("eventsTab");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    const auto [card, column, top] = headedCard("eventsCard", "All Events", this);
    outer->addWidget(card);
    card_ = column;
    title_ = card->findChild<QLabel*>("cardTitle");
    shown_ = secondary(QString(), card, "shownCount");
    top->addWidget(shown_);
    QPointer<EventsTabView> self = this;
    model_.addObserver([self] {
        if (self) self->render();
    });
    model_.appState().eventReader().addObserver([self](EventReader::Field) {
        if (self) self->render();
    });
    render();
}

void EventsTabView::render() {
    const AppState::Fields fields = model_.appState().fields();
    const bool privacy = model_.state().privacyMode;
    const auto events =
        eventstab::filteredEvents(model_.appState().eventReader().recentEvents(), fields.selectedCategoryFilter, privacy);
    const Date drawnAt = now(model_);
    struct Row {
        QString title, subtitle, age;
        std::string icon;
        ActivityTint tint;
        std::optional<std::string> badge;
    };
    std::vector<Row> rows;
    // What the card shows; the same again (a status poll that changed
    // nothing here) leaves the widgets as they are.
    QStringList drawn = {q(eventstab::title(fields.selectedCategoryFilter)), q(eventstab::shownText(events.size())),
                         privacy ? "private" : "all"};
    for (std::size_t i = 0; i < events.size() && i < eventstab::kMaxRows; ++i) {
        const MirelaneEvent& event = events[i].event;
        Row row{q(eventstab::rowTitle(event)), q(eventstab::rowSubtitle(event)),
                q(relativeAge(event.timestamp(), drawnAt)), eventstab::rowIconName(event.cat),
                eventstab::rowTint(event.kind), eventstab::countBadge(events[i].count)};
        drawn << row.title << row.subtitle << row.age << q(row.icon) << tintName(row.tint)
              << q(row.badge.value_or(""));
        rows.push_back(std::move(row));
    }
    if (body_ && drawn == drawn_) return;
    drawn_ = drawn;
    title_->setText(drawn[0]);
    shown_->setText(drawn[1]);
    QWidget* cardWidget = title_->parentWidget();
    auto* body = new QWidget(cardWidget);
    body->setObjectName("eventsBody");
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    if (rows.empty()) {
        column->addWidget(emptyListMessage(privacy ? eventstab::kEmptyPrivate : eventstab::kEmpty, body));
    }
    for (const Row& row : rows) {
        QLabel* icon = symbolLabel(row.icon, tintColour(row.tint), body);
        icon->setProperty("tint", tintName(row.tint));
        QHBoxLayout* line = listRow(column, body, icon, row.title, row.subtitle);
        if (row.badge) {
            auto* label = secondary(q(*row.badge), body, "countBadge");
            label->setStyleSheet(QString("color: %1; background: rgba(92,92,96,38); border-radius: 7px; "
                                         "padding: 1px 6px;")
                                     .arg(kSecondary));
            // A pill of its own height, whatever the row's height.
            label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
            line->addWidget(label, 0, Qt::AlignVCenter);
        }
        line->addWidget(secondary(row.age, body, "age"));
        column->addWidget(cardDivider(body));
    }
    body_ = replace(body_, body, card_);
}

// ---- Screen Time

ScreenTimeTabView::ScreenTimeTabView(MainWindowVM& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName("screenTimeTab");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    QPointer<ScreenTimeTabView> self = this;
    model_.addObserver([self] {
        if (self) self->render();
    });
    render();
}

void ScreenTimeTabView::render() {
    const AppState::Fields fields = model_.appState().fields();
    const bool privacy = model_.state().privacyMode;
    QStringList drawn = {privacy ? "private" : "all", QString::number(fields.screenTimeMinutes)};
    if (!privacy) {
        for (const auto& app : fields.topApps) drawn << q(app.bundleId) << QString::number(app.minutes);
    }
    if (content_ && drawn == drawn_) return;
    drawn_ = drawn;
    auto* content = new QWidget(this);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    if (privacy) {
        const auto [card, inner, top] = headedCard("totalCard", "Screen Time Today", content);
        auto* figures = new QHBoxLayout();
        figures->setContentsMargins(12, 14, 12, 14);
        auto* total = plainLabel(QString::number(fields.screenTimeMinutes), card, "totalMinutes");
        QFont big = total->font();
        big.setPointSizeF(30);
        big.setWeight(QFont::DemiBold);
        total->setFont(big);
        figures->addWidget(total, 0, Qt::AlignBaseline);
        figures->addWidget(secondary("min", card, "totalUnit", 3), 0, Qt::AlignBaseline);
        figures->addStretch(1);
        inner->addLayout(figures);
        column->addWidget(card);
        auto* hint = secondary(screentime::kHint, content, "privacyHint");
        hint->setWordWrap(true);
        hint->setContentsMargins(12, 0, 12, 0);
        column->addWidget(hint);
    } else {
        const auto [card, inner, top] = headedCard("perAppCard", "Screen Time (per app)", content);
        top->addWidget(secondary(q(screentime::totalToday(fields.screenTimeMinutes)), card, "totalToday"));
        if (fields.topApps.empty()) inner->addWidget(emptyListMessage(screentime::kNoUsage, card));
        const std::int64_t scale = fields.topApps.empty() ? 0 : fields.topApps.front().minutes;
        const AppNames* names = model_.environment().appNames;
        for (const auto& app : fields.topApps) {
            auto* row = new QHBoxLayout();
            row->setContentsMargins(12, 5, 12, 5);
            row->setSpacing(10);
            row->addWidget(appIcon(app.bundleId, names, card));
            auto* name = new ElidedLabel(q(appDisplayName(app.bundleId, names)), card);
            name->setObjectName("appName");
            row->addWidget(name, 1);
            row->addWidget(new UsageBar(usageBarWidth(app.minutes, scale, screentime::kBarSlotWidth), kAccent, card));
            auto* minutes = secondary(q(screentime::minutesLabel(app.minutes)), card, "appMinutes");
            minutes->setFixedWidth(36);
            minutes->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            row->addWidget(minutes);
            inner->addLayout(row);
            inner->addWidget(cardDivider(card));
        }
        column->addWidget(card);
    }
    content_ = replace(content_, content, static_cast<QVBoxLayout*>(layout()));
}

// ---- Web

WebActivityTabView::WebActivityTabView(MainWindowVM& model, webtab::WebActivityList::Fetch fetch, QWidget* parent)
    : QWidget(parent), model_(model) {
    setObjectName("webTab");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    fetch_ = std::move(fetch);
    makeList();
    QPointer<WebActivityTabView> self = this;
    model_.addObserver([self] {
        if (!self) return;
        self->updateShown();
        self->render();
    });
    model_.appState().eventReader().addObserver([self](EventReader::Field) {
        if (self && self->model_.state().privacyMode) self->render();
    });
    render();
}

WebActivityTabView::~WebActivityTabView() = default;

void WebActivityTabView::makeList() {
    // The old list, if any, goes with its timer and its replies still on their way.
    list_ = std::make_unique<webtab::WebActivityList>(model_.appState().daemonClient(), fetch_);
    QPointer<WebActivityTabView> self = this;
    list_->addObserver([self] {
        if (self) self->render();
    });
}

void WebActivityTabView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Back on screen after the tab was left or the window closed: the list
    // starts again at "30m" with nothing in it.
    if (freshList_) {
        freshList_ = false;
        makeList();
        render();
    }
    onScreen_ = true;
    updateShown();
}

void WebActivityTabView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A minimised window hides its widgets too (a spontaneous hide): the
    // timer stops, but the list is kept for its return.
    if (!event->spontaneous()) freshList_ = true;
    onScreen_ = false;
    updateShown();
}

void WebActivityTabView::updateShown() {
    list_->setPresence(onScreen_, model_.state().privacyMode);
}

void WebActivityTabView::render() {
    const bool privacy = model_.state().privacyMode;
    const Date drawnAt = now(model_);
    std::vector<webtab::BlockedDomainRow> rows;
    QStringList drawn = {privacy ? "private" : "all"};
    if (privacy) {
        rows = webtab::blockedDomainRows(model_.appState().eventReader().recentEvents());
        for (const auto& row : rows) {
            drawn << q(row.domain) << QString::number(row.count) << q(webtab::blockedSubtitle(row, drawnAt));
        }
    } else {
        drawn << q(list_->window()) << q(list_->lastError().value_or("")) << (list_->lastError() ? "failed" : "");
        for (const auto& entry : list_->entries()) drawn << q(entry.domain) << QString::number(entry.requestCount);
    }
    if (content_ && drawn == drawn_) return;
    drawn_ = drawn;
    auto* content = new QWidget(this);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    picker_ = nullptr;
    if (privacy) {
        const auto [card, inner, top] = headedCard("blockedCard", "Blocked Domains", content);
        top->addWidget(secondary(q(webtab::blockedHeader(rows)), card, "blockedCount"));
        if (rows.empty()) inner->addWidget(emptyListMessage("No blocked domains today", card));
        for (const auto& row : rows) {
            QLabel* icon = symbolLabel(webtab::blockedIconName(row), kOrange, card);
            QHBoxLayout* line = listRow(inner, card, icon, q(row.domain), q(webtab::blockedSubtitle(row, drawnAt)));
            auto* count = plainLabel(QString::number(row.count), card, "blockCount");
            count->setStyleSheet(QString("color: %1; background: rgba(150,60,0,38); border-radius: 4px; "
                                         "padding: 2px 8px;")
                                     .arg(kOrange));
            line->addWidget(count);
            inner->addWidget(cardDivider(card));
        }
        column->addWidget(card);
    } else {
        const auto [card, inner, top] = headedCard("webCard", "All Web Activity", content);
        auto* pickerBox = new QWidget(card);
        pickerBox->setObjectName("windowPicker");
        pickerBox->setFixedWidth(180);
        auto* pickerRow = new QHBoxLayout(pickerBox);
        pickerRow->setContentsMargins(0, 0, 0, 0);
        pickerRow->setSpacing(0);
        picker_ = new QButtonGroup(pickerBox);
        int index = 0;
        for (const auto& choice : webtab::kWindows) {
            auto* button = new QPushButton(choice.label, pickerBox);
            button->setCheckable(true);
            button->setChecked(list_->window() == choice.value);
            button->setProperty("window", choice.value);
            picker_->addButton(button, index++);
            pickerRow->addWidget(button);
        }
        webtab::WebActivityList* list = list_.get();
        QObject::connect(picker_, &QButtonGroup::buttonClicked, card, [list](QAbstractButton* button) {
            list->setWindow(button->property("window").toString().toStdString());
        });
        top->addWidget(pickerBox);
        top->addWidget(secondary(q(webtab::sitesText(list_->entries().size())), card, "sitesCount"));
        if (list_->lastError()) {
            const std::string failure = webtab::errorText(*list_->lastError());
            QLabel* message = emptyListMessage(q(parentWording(failure).sentence), card);
            message->setToolTip(q(failure));
            inner->addWidget(message);
        } else if (list_->entries().empty()) {
            inner->addWidget(emptyListMessage(q(webtab::emptyText(list_->window())), card));
        } else {
            const std::int64_t scale = list_->entries().front().requestCount;
            for (const auto& entry : list_->entries()) {
                QLabel* icon = symbolLabel("globe", kAccent, card);
                QHBoxLayout* line =
                    listRow(inner, card, icon, q(entry.domain), q(webtab::requestsText(entry.requestCount)));
                line->addWidget(
                    new UsageBar(usageBarWidth(entry.requestCount, scale, screentime::kBarSlotWidth), kOrange, card));
                // The daemon reports no minutes per domain: the column stays empty.
                auto* minutes = secondary(QString(), card, "domainMinutes");
                minutes->setFixedWidth(36);
                line->addWidget(minutes);
                inner->addWidget(cardDivider(card));
            }
        }
        column->addWidget(card);
    }
    content_ = replace(content_, content, static_cast<QVBoxLayout*>(layout()));
}

}  // namespace mirelane
