#include "Mirelane/views/rules/RuleEditorView.h"

#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "Mirelane/views/CardParts.h"
#include "Mirelane/views/dashboard/DashboardWidgets.h"
#include "Mirelane/views/rules/AddRuleSheet.h"
#include "Mirelane/views/SystemSymbols.h"
#include "Mirelane/views/rules/RuleGlyphs.h"

namespace mirelane {

using namespace dashboard;

namespace {

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setObjectName("ruleDivider");
    line->setFrameShape(QFrame::HLine);
    line->setStyleSheet("color: rgba(142,142,147,64);");
    return line;
}

// What a drawn row depends on: the rows are rebuilt only when one changes.
std::string rowKey(const PolicyRule& rule) {
    return rule.id + '\n' + rule.target + '\n' + RuleEditorVM::ruleTitle(rule) + '\n' +
           RuleEditorVM::ruleSummary(rule) + '\n' + RuleEditorVM::colourRole(rule.action) +
           RuleEditorVM::iconName(rule.type) + (rule.enabled ? "1" : "0");
}

}  // namespace

RuleEditorView::RuleEditorView(AppState& appState, QWidget* parent, const Clock* clock)
    : RuleEditorView(std::make_unique<RuleEditorVM>(appState), parent, clock) {}

RuleEditorView::RuleEditorView(std::unique_ptr<RuleEditorVM> model, QWidget* parent, const Clock* clock)
    : QFrame(parent), model_(std::move(model)), clock_(clock) {
    setObjectName("ruleEditor");
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet("#ruleEditor { background: palette(base); border: 1px solid rgba(142,142,147,51); "
                  "border-radius: 8px; }");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget(this);
    auto* headerRow =
        cardHeaderRow(new QHBoxLayout(header), plainLabel(RuleEditorVM::kTitle, header, "ruleEditorTitle"));
    auto* add = new QPushButton(header);
    add->setObjectName("addRuleButton");
    add->setFlat(true);
    add->setToolTip("Add Rule");
    add->setStyleSheet("QPushButton { border: none; }");
    setButtonSymbol(add, "plus.circle.fill", colourOf(kAccent), add->font().pointSizeF() + 3);
    headerRow->addWidget(add);
    column->addWidget(header);
    column->addWidget(divider(this));

    rowsHolder_ = new QWidget(this);
    rows_ = new QVBoxLayout(rowsHolder_);
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(0);
    column->addWidget(rowsHolder_);
    column->addStretch(1);  // extra height below the list, never inside the header

    RuleEditorVM* vm = model_.get();
    connect(add, &QPushButton::clicked, this, [vm] { vm->setShowAddRule(true); });
    QPointer<RuleEditorView> self = this;
    model_->addObserver([self] {
        if (self) self->render();
    });
    render();
}

RuleEditorView::~RuleEditorView() {
    if (sheet_) sheet_->disconnect(this);
}

void RuleEditorView::rebuildRows(const std::vector<PolicyRule>& rules) {
    while (QLayoutItem* item = rows_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    if (rules.empty()) {
        auto* empty = new QWidget(rowsHolder_);
        empty->setObjectName("ruleEmptyState");
        auto* lines = new QVBoxLayout(empty);
        lines->setContentsMargins(16, 16, 16, 16);
        lines->setSpacing(8);
        auto* first = plainLabel(RuleEditorVM::kEmptyTitle, empty, "ruleEmptyTitle");
        auto* second = plainLabel(RuleEditorVM::kEmptyDetail, empty, "ruleEmptyDetail");
        for (QLabel* label : {first, second}) {
            label->setAlignment(Qt::AlignHCenter);
            label->setStyleSheet(QString("color: %1;").arg(kSecondary));
            lines->addWidget(label);
        }
        setTextStyle(second, -1.5);
        rows_->addWidget(empty);
        return;
    }
    RuleEditorVM* vm = model_.get();
    for (const PolicyRule& rule : rules) {
        auto* row = new QWidget(rowsHolder_);
        row->setObjectName("ruleRow");
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(12, 6, 12, 6);
        line->setSpacing(10);
        auto* icon = symbolLabel(RuleEditorVM::iconName(rule.type),
                                 colourOf(roleColour(RuleEditorVM::colourRole(rule.action)).toStdString()),
                                 row->font().pointSizeF() + 2, row);
        icon->setObjectName("ruleIcon");
        icon->setFixedWidth(20);
        icon->setAlignment(Qt::AlignCenter);
        icon->setProperty("colourRole", RuleEditorVM::colourRole(rule.action));
        line->addWidget(icon);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(1);
        auto* target = plainLabel(QString::fromStdString(RuleEditorVM::ruleTitle(rule)), row, "ruleTarget");
        setTextStyle(target, -0.5, true);
        // A change under way shows at once: the row says what it does and
        // takes no other click until the daemon's rules show the outcome.
        const auto pending = vm->pending(rule.id);
        auto* summary = plainLabel(pending ? QString::fromUtf8(RuleEditorVM::pendingText(*pending))
                                           : QString::fromStdString(RuleEditorVM::ruleSummary(rule)),
                                   row, "ruleSummary");
        setTextStyle(summary, -1.5);
        summary->setStyleSheet(QString("color: %1;").arg(kSecondary));
        texts->addWidget(target);
        texts->addWidget(summary);
        line->addLayout(texts);
        line->addStretch(1);
        auto* toggle = new QCheckBox(row);
        toggle->setObjectName("ruleSwitch");
        toggle->setChecked(pending == RuleEditorVM::Pending::switchOn   ? true
                           : pending == RuleEditorVM::Pending::switchOff ? false
                                                                         : rule.enabled);
        toggle->setEnabled(!pending);
        toggle->setAccessibleName(QString::fromStdString(RuleEditorVM::ruleTitle(rule)));
        // The change goes to the daemon; the row shows it as pending meanwhile.
        connect(toggle, &QCheckBox::clicked, row, [vm, rule](bool on) { vm->toggleRule(rule, on); });
        line->addWidget(toggle);
        auto* trash = new QPushButton(row);
        trash->setObjectName("ruleTrash");
        trash->setFlat(true);
        trash->setToolTip("Delete rule");
        trash->setStyleSheet("QPushButton { border: none; }");
        setButtonSymbol(trash, "trash", QColor(176, 32, 28, 178), row->font().pointSizeF());
        trash->setEnabled(!pending);
        connect(trash, &QPushButton::clicked, this, [this, vm, rule] {
            if (confirm_) return;
            auto* box = new QMessageBox(this);
            box->setObjectName("deleteRuleConfirm");
            box->setWindowModality(Qt::WindowModal);
            box->setIcon(QMessageBox::Warning);
            box->setText(QString::fromStdString(RuleEditorVM::deleteQuestion(rule)));
            QPushButton* cancel = box->addButton(QMessageBox::Cancel);
            QPushButton* remove = box->addButton(RuleEditorVM::kDeleteButton, QMessageBox::DestructiveRole);
            box->setDefaultButton(cancel);
            box->setEscapeButton(cancel);
            confirm_ = box;
            connect(box, &QMessageBox::finished, this, [this, box, remove, vm, rule] {
                confirm_ = nullptr;
                box->deleteLater();
                if (box->clickedButton() == remove) vm->deleteRule(rule);
            });
            box->open();
        });
        line->addWidget(trash);
        rows_->addWidget(row);
        rows_->addWidget(divider(rowsHolder_));
    }
}

void RuleEditorView::render() {
    const std::vector<PolicyRule> rules = model_->rules();
    std::vector<std::string> keys;
    keys.reserve(rules.size());
    for (const auto& rule : rules) {
        const auto pending = model_->pending(rule.id);
        keys.push_back(rowKey(rule) + (pending ? RuleEditorVM::pendingText(*pending) : ""));
    }
    if (!drawnOnce_ || keys != drawn_) {
        rebuildRows(rules);
        drawn_ = std::move(keys);
        drawnOnce_ = true;
    }

    const bool wantSheet = model_->showAddRule();
    if (wantSheet && !sheet_) {
        RuleEditorVM* vm = model_.get();
        auto* sheet = new AddRuleSheet(std::make_unique<AddRuleVM>(model_->appState(), clock_),
                                       [vm](const PolicyRule& rule) { vm->ruleAdded(rule); }, this);
        sheet_ = sheet;
        connect(sheet, &QDialog::finished, this, [this, sheet] {
            if (sheet_ == sheet) sheet_ = nullptr;
            sheet->deleteLater();
            model_->setShowAddRule(false);
        });
        sheet->open();
    } else if (!wantSheet && sheet_) {
        QDialog* sheet = sheet_;
        sheet_ = nullptr;
        sheet->reject();
    }
}

}  // namespace mirelane
