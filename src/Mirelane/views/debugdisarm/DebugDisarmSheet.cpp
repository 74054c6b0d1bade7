#include "Mirelane/views/debugdisarm/DebugDisarmSheet.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "Mirelane/viewmodels/PlatformWording.h"
#include "Mirelane/views/FailureText.h"
#include "Mirelane/views/Palette.h"
#include "Mirelane/views/SystemSymbols.h"

namespace mirelane {

namespace {

using Layer = DisarmVM::Layer;
using Tint = DisarmVM::Tint;

QString colourOf(Tint tint) {
    switch (tint) {
        case Tint::orange: return palette::rgb(palette::kOrange);
        case Tint::red: return palette::rgb(palette::kRed);
        case Tint::green: return palette::rgb(palette::kGreen);
        case Tint::secondary: return palette::rgb(palette::kSecondary);
    }
    return palette::rgb(palette::kSecondary);
}

QLabel* label(const QString& text, QWidget* parent, double pointDelta = 0, bool bold = false, bool secondary = false) {
    auto* out = new QLabel(text, parent);
    out->setWordWrap(true);
    out->setTextFormat(Qt::PlainText);  // texts from the daemon show as they are
    QFont font = out->font();
    font.setPointSizeF(font.pointSizeF() + pointDelta);
    font.setBold(bold);
    out->setFont(font);
    // The secondary colour, not the palette's placeholder gray (3.9:1 on the window).
    if (secondary) out->setStyleSheet("color: " + palette::rgb(palette::kSecondary) + ";");
    return out;
}

void styleBadge(QLabel* badge, const DisarmVM::Badge& value) {
    badge->setText(QString::fromStdString(value.text));
    const QString colour = colourOf(value.tint);
    badge->setStyleSheet("QLabel { color: " + colour + "; border: 1px solid " + colour +
                         "; border-radius: 4px; padding: 2px 6px; font-weight: bold; }");
}

QLabel* badgeLabel(QWidget* parent) {
    auto* badge = new QLabel(parent);
    badge->setAlignment(Qt::AlignCenter);
    QFont font = badge->font();
    font.setPointSizeF(font.pointSizeF() - 3);
    badge->setFont(font);
    return badge;
}

}  // namespace

DebugDisarmSheet::DebugDisarmSheet(std::unique_ptr<DisarmVM> model, QWidget* parent)
    : QDialog(parent), model_(std::move(model)) {
    setObjectName("DebugDisarmSheet");
    setWindowTitle(QString::fromUtf8(DisarmVM::kTitle));
    setModal(true);
    setFixedSize(520, 560);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);
    auto* content = new QWidget(scroll);
    scroll->setWidget(content);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(14);

    // Header.
    auto* header = new QHBoxLayout();
    header->setSpacing(12);
    auto* symbol = symbolLabel("wrench.and.screwdriver.fill", palette::qColour(palette::kOrange), content->font().pointSizeF() + 8, content);
    symbol->setObjectName("headerSymbol");
    header->addWidget(symbol, 0, Qt::AlignTop);
    auto* titles = new QVBoxLayout();
    titles->setSpacing(2);
    titles->addWidget(label(QString::fromUtf8(DisarmVM::kTitle), content, 3, true));
    titles->addWidget(label(QString::fromUtf8(DisarmVM::kSubtitle), content, -2, false, true));
    header->addLayout(titles, 1);
    column->addLayout(header);

    // The browser lockdown's error, while there is one.
    lockdown_ = label(QString(), content, -2);
    lockdown_->setObjectName("lockdownError");
    lockdown_->setStyleSheet(QString("QLabel#lockdownError { color: rgb(%1); background: rgba(%1,26);"
                                     " border-radius: 6px; padding: 8px; }")
                                 .arg(palette::kRed));
    column->addWidget(lockdown_);

    auto* divider = new QFrame(content);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);

    // The four layers.
    for (const DisarmVM::Row& row : DisarmVM::rows()) {
        RowWidgets& widgets = rows_[static_cast<std::size_t>(row.layer)];
        auto* line = new QHBoxLayout();
        line->setSpacing(12);
        widgets.badge = badgeLabel(content);
        widgets.badge->setFixedWidth(82);
        line->addWidget(widgets.badge, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(2);
        texts->addWidget(label(QString::fromUtf8(row.title), content, 0, true));
        texts->addWidget(label(QString::fromUtf8(row.description), content, -2, false, true));
        widgets.note = label(QString::fromUtf8("\u26A0 ") + QString::fromUtf8(DisarmVM::kChromeNote), content, -3, true);
        widgets.note->setObjectName("layerNote");
        widgets.note->setStyleSheet(
            QString("QLabel#layerNote { color: %1; padding-top: 2px; }").arg(palette::rgb(palette::kOrange)));
        texts->addWidget(widgets.note);
        line->addLayout(texts, 1);
        widgets.toggle = new QCheckBox(content);
        widgets.toggle->setObjectName(QString("switch-") + row.layerName);
        const Layer layer = row.layer;
        // Off disarms, on re-arms; the box shows the state's flag again at
        // once and moves only when the daemon's status does.
        connect(widgets.toggle, &QCheckBox::clicked, this, [this, layer](bool on) {
            model_->setLayer(layer, !on);
            render();
        });
        line->addWidget(widgets.toggle, 0, Qt::AlignTop);
        column->addLayout(line);
    }

    // The configuration profile.
    auto* box = new QFrame(content);
    box->setObjectName("profileBox");
    box->setStyleSheet("QFrame#profileBox { background: rgba(128,128,128,20); border-radius: 8px; }");
    auto* boxColumn = new QVBoxLayout(box);
    boxColumn->setContentsMargins(10, 10, 10, 10);
    boxColumn->setSpacing(6);
    auto* boxRow = new QHBoxLayout();
    boxRow->setSpacing(12);
    auto* boxTexts = new QVBoxLayout();
    boxTexts->setSpacing(2);
    boxTexts->addWidget(label(QString::fromStdString(phrase(Phrase::disarmProfileTitle)), box, 0, true));
    profileText_ = label(QString(), box, -2, false, true);
    boxTexts->addWidget(profileText_);
    boxRow->addLayout(boxTexts, 1);
    profileBadge_ = badgeLabel(box);
    boxRow->addWidget(profileBadge_, 0, Qt::AlignTop);
    boxColumn->addLayout(boxRow);
    profileButtons_ = new QWidget(box);
    auto* buttons = new QHBoxLayout(profileButtons_);
    buttons->setContentsMargins(0, 0, 0, 0);
    auto* open = new QPushButton(QString::fromStdString(phrase(Phrase::disarmOpenProfiles)), profileButtons_);
    auto* recheck = new QPushButton(QString::fromUtf8(DisarmVM::kRecheck), profileButtons_);
    for (auto* button : {open, recheck}) {
        QFont font = button->font();
        font.setPointSizeF(font.pointSizeF() - 2);
        button->setFont(font);
        button->setAutoDefault(false);
        buttons->addWidget(button);
    }
    buttons->addStretch(1);
    connect(open, &QPushButton::clicked, this, [this] { model_->openProfilesSettings(); });
    connect(recheck, &QPushButton::clicked, this, [this] { model_->recheckProfile(); });
    boxColumn->addWidget(profileButtons_);
    column->addWidget(box);
    // Where no configuration profile can be installed there is none to show.
    box->setHidden(!profilesExist());

    column->addStretch(1);

    // Footer.
    auto* footer = new QHBoxLayout();
    rearmAll_ = new QPushButton(QString::fromUtf8(DisarmVM::kRearmAll), content);
    rearmAll_->setAutoDefault(false);
    connect(rearmAll_, &QPushButton::clicked, this, [this] { model_->rearmAll(); });
    footer->addWidget(rearmAll_);
    footer->addStretch(1);
    done_ = new QPushButton(QString::fromUtf8(DisarmVM::kDone), content);
    done_->setDefault(true);
    connect(done_, &QPushButton::clicked, this, &QDialog::accept);
    footer->addWidget(done_);
    column->addLayout(footer);

    // Observers run on the executor, the thread this dialog lives on; the
    // view-model and its observers end with the dialog.
    model_->addObserver([this] { render(); });
    render();
    model_->onAppear();
}

DebugDisarmSheet::~DebugDisarmSheet() {
    if (errorBox_) delete errorBox_.data();
    if (chromeBox_) delete chromeBox_.data();
}

void DebugDisarmSheet::render() {
    DisarmVM& vm = *model_;
    for (const DisarmVM::Row& row : DisarmVM::rows()) {
        RowWidgets& widgets = rows_[static_cast<std::size_t>(row.layer)];
        styleBadge(widgets.badge, vm.rowBadge(row.layer));
        const auto note = vm.note(row.layer);
        widgets.note->setVisible(note.has_value());
        if (note) widgets.note->setText(QString::fromUtf8("\u26A0 ") + QString::fromStdString(*note));
        widgets.toggle->setChecked(vm.switchOn(row.layer));
        widgets.toggle->setToolTip(QString::fromStdString(vm.tooltip(row.layer)));
    }
    const auto lockdown = vm.lockdownError();
    lockdown_->setText(QString::fromUtf8("\u26A0 ") + QString::fromStdString(lockdown.value_or("")));
    lockdown_->setVisible(lockdown.has_value());
    const DisarmVM::ProfileBox profile = vm.profileBox();
    profileText_->setText(QString::fromStdString(profile.text));
    styleBadge(profileBadge_, profile.badge);
    profileButtons_->setVisible(profile.buttonsVisible);
    rearmAll_->setEnabled(vm.rearmAllEnabled());
    showAlerts();
}

void DebugDisarmSheet::showAlerts() {
    DisarmVM& vm = *model_;
    const auto error = vm.errorAlert();
    if (error && !errorBox_) {
        errorBox_ = new QMessageBox(QMessageBox::Warning, {}, {}, QMessageBox::Ok, this);
        errorBox_->setObjectName("errorAlert");
        fillAlert(errorBox_, QString::fromUtf8(DisarmVM::kErrorTitle), *error);
        errorBox_->setWindowModality(Qt::WindowModal);
        // OK or any other dismissal clears the error.
        connect(errorBox_, &QMessageBox::finished, this, [this] {
            if (errorBox_) errorBox_->deleteLater();
            errorBox_ = nullptr;
            model_->dismissError();
        });
        errorBox_->open();
    } else if (error && errorBox_) {
        fillAlert(errorBox_, QString::fromUtf8(DisarmVM::kErrorTitle), *error);
    } else if (!error && errorBox_) {
        QMessageBox* box = errorBox_;
        errorBox_ = nullptr;
        box->disconnect(this);
        box->close();
        box->deleteLater();
    }

    if (vm.showChromeRestartPrompt() && !chromeBox_) {
        chromeBox_ = new QMessageBox(QMessageBox::Question, QString::fromUtf8(DisarmVM::kChromePromptTitle),
                                     QString::fromUtf8(DisarmVM::kChromePromptMessage), QMessageBox::NoButton, this);
        chromeBox_->setObjectName("chromePrompt");
        auto* restart = chromeBox_->addButton(QString::fromUtf8(DisarmVM::kRestartNow), QMessageBox::AcceptRole);
        chromeBox_->addButton(QString::fromUtf8(DisarmVM::kRestartMyself), QMessageBox::RejectRole);
        chromeBox_->setDefaultButton(restart);
        chromeBox_->setWindowModality(Qt::WindowModal);
        connect(chromeBox_, &QMessageBox::finished, this, [this, restart] {
            const bool restartChosen = chromeBox_ && chromeBox_->clickedButton() == restart;
            if (chromeBox_) chromeBox_->deleteLater();
            chromeBox_ = nullptr;
            if (restartChosen) {
                model_->restartChrome();
            } else {
                model_->dismissChromePrompt();
            }
        });
        chromeBox_->open();
    } else if (!vm.showChromeRestartPrompt() && chromeBox_) {
        QMessageBox* box = chromeBox_;
        chromeBox_ = nullptr;
        box->disconnect(this);
        box->close();
        box->deleteLater();
    }
}

}  // namespace mirelane
