#include "Mirelane/views/mainwindow/MainView.h"

#include <unistd.h>

#include <algorithm>

#include <QDialog>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "Mirelane/views/FailureText.h"
#include "Mirelane/views/ViewText.h"
#include "Mirelane/core/BundleInfo.h"
#include "Mirelane/viewmodels/debugdisarm/DisarmVM.h"
#include "Mirelane/viewmodels/mainwindow/PairingSheetVM.h"
#include "Mirelane/views/CardParts.h"
#include "Mirelane/views/debugdisarm/DebugDisarmSheet.h"
#include "Mirelane/views/mainwindow/AppMenuView.h"
#include "Mirelane/views/mainwindow/DetailsAreaView.h"
#include "Mirelane/views/mainwindow/DetailsFooterView.h"
#include "Mirelane/views/mainwindow/MainWindowParts.h"
#include "Mirelane/views/SystemSymbols.h"
#include "Mirelane/views/mainwindow/UninstallViews.h"
#include "Mirelane/views/mainwindow/UpdateBannerView.h"

namespace mirelane {

namespace {

using VM = MainWindowVM;

const char* kProminentStyle =
    "QPushButton { background: rgb(0,88,184); color: white; border: none; border-radius: 5px; padding: 3px 10px; }";

QString rgba(VM::Tint tint, double opacity) {
    const int alpha = static_cast<int>(opacity * 255 + 0.5);
    return tint == VM::Tint::orange ? QString("rgba(150,60,0,%1)").arg(alpha) : QString("rgba(0,88,184,%1)").arg(alpha);
}

QLabel* plainLabel(QWidget* parent, const char* objectName) {
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace

BannerStrip::BannerStrip(const char* objectName, QWidget* parent) : QWidget(parent) {
    setObjectName(objectName);
    setAttribute(Qt::WA_StyledBackground, true);
    auto* row = new QHBoxLayout(this);
    row->setSpacing(10);
    row->setContentsMargins(16, 8, 16, 8);
    symbol_ = plainLabel(this, "bannerSymbol");
    row->addWidget(symbol_, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(1);
    title_ = plainLabel(this, "bannerTitle");
    QFont bold = title_->font();
    bold.setWeight(QFont::DemiBold);
    title_->setFont(bold);
    message_ = plainLabel(this, "bannerMessage");
    message_->setWordWrap(true);
    QFont small = message_->font();
    small.setPointSizeF(small.pointSizeF() - 1.5);
    message_->setFont(small);
    message_->setStyleSheet("color: rgb(92,92,96);");
    // A command stays on one line of its own, selectable to copy.
    command_ = plainLabel(this, "bannerCommand");
    command_->setWordWrap(false);
    command_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    command_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    command_->setVisible(false);
    texts->addWidget(title_);
    texts->addWidget(message_);
    texts->addWidget(command_);
    row->addLayout(texts, 1);
    button_ = new QPushButton(this);
    button_->setObjectName("bannerButton");
    row->addWidget(button_, 0, Qt::AlignVCenter);
}

void BannerStrip::show(const MainWindowVM::Banner& banner, double tintOpacity, bool bottomLine) {
    showSymbol(symbol_, banner.symbol, banner.tint == VM::Tint::orange ? QColor(150, 60, 0) : QColor(0, 88, 184),
               title_->font().pointSizeF() + 2);
    title_->setText(QString::fromStdString(banner.title));
    message_->setText(QString::fromStdString(banner.message));
    command_->setVisible(banner.command.has_value());
    command_->setText(QString::fromStdString(banner.command.value_or("")));
    button_->setVisible(banner.button.has_value());
    if (banner.button) button_->setText(buttonText(*banner.button));
    QString style = QString("#%1 { background: %2;").arg(objectName(), rgba(banner.tint, tintOpacity));
    if (bottomLine) style += QString(" border-bottom: 1px solid %1;").arg(rgba(banner.tint, 0.4));
    setStyleSheet(style + " }");
    setProperty("tint", banner.tint == VM::Tint::orange ? "orange" : "blue");
    setVisible(true);
}

MainView::MainView(std::unique_ptr<MainWindowVM> model, std::unique_ptr<MainWindowParts> parts, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), parts_(parts ? std::move(parts) : std::make_unique<MainWindowParts>()) {
    setObjectName("MainView");
    setMinimumSize(700, 480);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // 1. Update banner.
    updateHolder_ = new QVBoxLayout();
    updateHolder_->setContentsMargins(0, 0, 0, 0);
    column->addLayout(updateHolder_);

    // 2. Background-service banner.
    offlineBanner_ = new BannerStrip("offlineBanner", this);
    offlineBanner_->layout()->setContentsMargins(14, 8, 14, 8);
    column->addWidget(offlineBanner_);

    // 3. Header.
    header_ = new QWidget(this);
    header_->setObjectName("header");
    header_->setAttribute(Qt::WA_StyledBackground, true);
    header_->setStyleSheet("#header { background: palette(window); }");
    auto* headerRow = new QHBoxLayout(header_);
    headerRow->setContentsMargins(24, 12, 24, 12);
    auto* shield = symbolLabel("shield.checkered", QColor(22, 104, 44), styledFont(font(), TextStyle::title2).pointSizeF(),
                               header_);
    shield->setObjectName("headerSymbol");
    headerRow->addWidget(shield);
    auto* titles = new QVBoxLayout();
    titles->setSpacing(2);
    headerTitle_ = plainLabel(header_, "headerTitle");
    QFont headline = headerTitle_->font();
    headline.setWeight(QFont::DemiBold);
    headline.setPointSizeF(headline.pointSizeF() + 1);
    headerTitle_->setFont(headline);
    headerSubtitle_ = plainLabel(header_, "headerSubtitle");
    QFont caption = headerSubtitle_->font();
    caption.setPointSizeF(caption.pointSizeF() - 1.5);
    headerSubtitle_->setFont(caption);
    headerSubtitle_->setStyleSheet("color: rgb(92,92,96);");
    titles->addWidget(headerTitle_);
    titles->addWidget(headerSubtitle_);
    headerRow->addLayout(titles);
    headerRow->addStretch(1);
    badgesHolder_ = new QWidget(header_);
    auto* badgesRow = new QHBoxLayout(badgesHolder_);
    badgesRow->setContentsMargins(0, 0, 0, 0);
    headerRow->addWidget(badgesHolder_);
    pairButton_ = new QPushButton(PairingSheetVM::kPairTitle, header_);
    pairButton_->setObjectName("pairButton");
    pairButton_->setStyleSheet(kProminentStyle);
    setButtonSymbol(pairButton_, "iphone.and.arrow.forward", Qt::white, pairButton_->font().pointSizeF());
    headerRow->addWidget(pairButton_);
    addParent_ = new QPushButton(header_);
    addParent_->setObjectName("addParentButton");
    addParent_->setFlat(true);
    setButtonSymbol(addParent_, "plus.circle", QColor(0, 88, 184), addParent_->font().pointSizeF() + 2);
    addParent_->setToolTip("Pair with another parent's phone (requires admin password)");
    headerRow->addWidget(addParent_);
    dot_ = new QLabel(header_);
    dot_->setObjectName("connectionDot");
    dot_->setFixedSize(10, 10);
    headerRow->addWidget(dot_);
    gear_ = new QToolButton(header_);
    gear_->setObjectName("gearButton");
    setButtonSymbol(gear_, "gearshape", QColor(92, 92, 96), styledFont(gear_->font(), TextStyle::title3).pointSizeF());
    gear_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    gear_->setStyleSheet("QToolButton { color: rgb(92,92,96); border: none; } QToolButton::menu-indicator { image: none; }");
    gear_->setAutoRaise(true);
    gear_->setPopupMode(QToolButton::InstantPopup);
    MainWindowVM* vm = model_.get();
    MainWindowParts::GearActions gearActions;
    gearActions.checkForUpdates = [vm] { vm->startUpdateCheck(); };
    gearActions.uninstall = [vm] { vm->setShowUninstallConfirm(true); };
    gearActions.helpAndSupport = [vm] { vm->openSupportPage(); };
    gearActions.about = [this] {
        const BundleInfo& bundle = BundleInfo::main();
        QMessageBox::about(this, "About Mirelane",
                           QString::fromStdString("Mirelane " + bundle.shortVersion.value_or("") + " (" +
                                                  bundle.version.value_or("") + ")"));
    };
    gearActions.entries = [vm] {
        return appMenuEntries(vm->appState().fields().availableUpdate.has_value(), vm->state().isCheckingForUpdate);
    };
    gear_->setMenu(parts_->gearMenu(std::move(gearActions), gear_));
    headerRow->addWidget(gear_);
    column->addWidget(header_);

    // 4. Parents strip.
    parentsScroll_ = new QScrollArea(this);
    parentsScroll_->setObjectName("parentsStrip");
    parentsScroll_->setWidgetResizable(true);
    parentsScroll_->setFrameShape(QFrame::NoFrame);
    parentsScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    parentsScroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    parentsScroll_->setFixedHeight(44);
    column->addWidget(parentsScroll_);

    // 5, 6. Debug-disarm and approval banners.
    debugBanner_ = new BannerStrip("debugDisarmBanner", this);
    column->addWidget(debugBanner_);
    sysexBanner_ = new BannerStrip("sysexBanner", this);
    column->addWidget(sysexBanner_);

    // 7-9. Divider, middle, divider.
    column->addWidget(cardDivider(this, 80));
    middle_ = new QStackedWidget(this);
    // The summary page is built each time the window shows it (render()).
    middle_->addWidget(new QWidget(middle_));
    details_ = new DetailsAreaView(*model_, middle_);
    middle_->addWidget(details_);
    column->addWidget(middle_, 1);
    column->addWidget(cardDivider(this, 80));

    // 10. Footer.
    footer_ = new DetailsFooterView(*model_, this);
    column->addWidget(footer_);

    connect(pairButton_, &QPushButton::clicked, this, [vm] { vm->startPairing(); });
    connect(addParent_, &QPushButton::clicked, this, [vm] { vm->startPairing(); });
    connect(debugBanner_->button(), &QPushButton::clicked, this, [vm] { vm->rearmAllLayers(); });
    connect(sysexBanner_->button(), &QPushButton::clicked, this, [this, vm] {
        if (!sysexShown_) return;
        if (sysexShown_->kind == SysexBannerKind::Case::pendingFirstInstall) {
            vm->openExtensionApprovalSettings(sysexShown_->name);
        } else if (sysexShown_->kind == SysexBannerKind::Case::cancelled) {
            vm->retrySystemExtension(sysexShown_->identifier);
        }
    });

    // Last, so that it lies over everything else.
    progress_ = new UninstallProgressOverlay(this);

    model_->addObserver([this] { render(); });
    render();
}

QWidget* MainView::uninstallProgressOverlay() const { return progress_; }

MainView::~MainView() {
    // The sheets and alerts are children; their closing must not reach the model.
    for (auto& [alert, box] : alerts_) {
        if (box) box->disconnect(this);
    }
    for (QDialog* sheet : {pairingSheet_.data(), debugSheet_.data(), summarySheet_.data()}) {
        if (sheet) sheet->disconnect(this);
    }
}

QMessageBox* MainView::alertBox(MainWindowVM::Alert alert) const {
    auto found = alerts_.find(alert);
    return found == alerts_.end() ? nullptr : found->second.data();
}

void MainView::render() {
    // Closing a sheet or an alert tells the model, which asks for a render:
    // that one runs after the current one.
    if (rendering_) {
        renderAgain_ = true;
        return;
    }
    rendering_ = true;
    do {
        renderAgain_ = false;
        const AppState::Fields fields = model_->appState().fields();
        const VM::Column column = model_->column();

        if (fields.availableUpdate != updateShown_) {
            updateShown_ = fields.availableUpdate;
            delete updateBanner_;
            updateBanner_ = nullptr;
            if (updateShown_) {
                BannerVM::Environment banner;
                banner.daemonClient = &model_->appState().daemonClient();
                banner.workspace = model_->environment().workspace;
                updateBanner_ = new UpdateBannerView(std::make_unique<BannerVM>(*updateShown_, banner), this);
                updateHolder_->addWidget(updateBanner_);
            }
        }
        if (column.offlineBanner) {
            offlineBanner_->show(VM::daemonOfflineBanner(model_->daemonRestartCommand(), model_->daemonInstalled()), 0.10,
                                 true);
        } else {
            offlineBanner_->setVisible(false);
        }
        renderHeader(fields);
        renderParents(fields);
        if (column.debugDisarmBanner) {
            debugBanner_->show(VM::debugDisarmBanner(VM::disarmedLayerNames(fields)), 0.12, false);
        } else {
            debugBanner_->setVisible(false);
        }
        sysexShown_ = column.sysexBanner;
        if (sysexShown_) {
            sysexBanner_->show(VM::sysexBanner(*sysexShown_), 0.10, false);
        } else {
            sysexBanner_->setVisible(false);
        }
        if (column.details == bool(summaryPage_)) {
            // The summary page exists only while shown, and each return to
            // the summary starts a fresh one.
            QWidget* next = column.details ? new QWidget(middle_) : parts_->parentSummary(*model_, middle_);
            QWidget* previous = middle_->widget(0);
            middle_->insertWidget(0, next);
            middle_->removeWidget(previous);
            delete previous;
            summaryPage_ = column.details ? nullptr : next;
        }
        middle_->setCurrentIndex(column.details ? 1 : 0);
        if (auto* menu = dynamic_cast<AppMenuView*>(gear_->menu())) menu->refresh();
        if (model_->state().uninstallInProgress && !progress_->isVisible()) {
            progress_->showOver();
        } else if (!model_->state().uninstallInProgress && progress_->isVisible()) {
            progress_->hide();
        }
        details_->render();
        footer_->render();
        renderSheets(fields);
        renderAlerts();
    } while (renderAgain_);
    rendering_ = false;
}

void MainView::renderHeader(const AppState::Fields& fields) {
    headerTitle_->setText(QString::fromStdString(model_->headerTitle()));
    headerSubtitle_->setText(QString::fromStdString(model_->headerSubtitle()));
    badgesHolder_->setVisible(fields.isPaired);
    pairButton_->setVisible(!fields.isPaired);
    addParent_->setVisible(fields.isPaired);
    const char* colour = "rgb(255,204,0)";
    switch (VM::connectionDot(fields.connectionStatus, model_->serviceDown())) {
    case VM::Dot::green: colour = "rgb(22,104,44)"; break;
    case VM::Dot::yellow: colour = "rgb(255,204,0)"; break;
    case VM::Dot::orange: colour = "rgb(150,60,0)"; break;
    case VM::Dot::grey: colour = "rgb(142,142,147)"; break;
    }
    dot_->setStyleSheet(QString("background: %1; border-radius: 5px;").arg(colour));
    dot_->setProperty("colour", colour);
}

void MainView::renderParents(const AppState::Fields& fields) {
    parentsScroll_->setVisible(!fields.pairedParents.empty());
    auto wanted = std::make_pair(fields.pairedParents, model_->state().selectedParentKey);
    if (parentsShown_ == wanted) return;
    parentsShown_ = wanted;
    MainWindowVM* vm = model_.get();
    parentsScroll_->setWidget(parts_->parentsStrip(fields.pairedParents, wanted.second,
                                                   [vm](std::optional<std::string> key) { vm->setSelectedParentKey(std::move(key)); },
                                                   parentsScroll_));
    // A widget set into a shown scroll area stays hidden until shown.
    parentsScroll_->widget()->show();
    delete badges_;
    badges_ = parts_->parentBadges(fields.pairedParents, badgesHolder_);
    badgesHolder_->layout()->addWidget(badges_);
    badges_->show();
}

void MainView::renderSheets(const AppState::Fields& fields) {
    const VM::State& s = model_->state();
    MainWindowVM* vm = model_.get();
    // Pairing sheet.
    if (s.showPairing && !pairingSheet_) {
        MainWindowParts::PairingSheetArgs args;
        args.daemonClient = &model_->appState().daemonClient();
        args.kidName = model_->appState().kidDisplayName();
        args.isPaired = fields.isPaired;
        args.forceShowQR = s.forceShowQR;
        args.adminAuth = s.adminAuthToken;
        args.hardware = model_->environment().hardware;
        args.appLog = model_->environment().appLog;
        QDialog* sheet = parts_->pairingSheet(args, this);
        pairingSheet_ = sheet;
        connect(sheet, &QDialog::finished, this, [this, sheet, vm] {
            if (pairingSheet_ == sheet) pairingSheet_ = nullptr;
            sheet->deleteLater();
            if (vm->state().showPairing) vm->setShowPairing(false);
        });
        sheet->open();
    } else if (!s.showPairing && pairingSheet_) {
        QDialog* sheet = pairingSheet_;
        pairingSheet_ = nullptr;
        sheet->reject();
    }
    // Debug-disarm sheet.
    if (s.showDebugDisarm && !debugSheet_) {
        const MainWindowVM::Environment& window = model_->environment();
        DisarmVM::Environment environment;
        environment.appState = &model_->appState();
        environment.adminAuth = s.adminAuthToken;
        environment.processes = window.processes;
        environment.services = window.services;
        environment.workspace = window.workspace;
        environment.uid = ::getuid();
        auto* sheet = new DebugDisarmSheet(std::make_unique<DisarmVM>(std::move(environment)), this);
        debugSheet_ = sheet;
        connect(sheet, &QDialog::finished, this, [this, sheet, vm] {
            if (debugSheet_ == sheet) debugSheet_ = nullptr;
            sheet->deleteLater();
            vm->closeDebugDisarm();
        });
        sheet->open();
    } else if (!s.showDebugDisarm && debugSheet_) {
        QDialog* sheet = debugSheet_;
        debugSheet_ = nullptr;
        sheet->reject();
    }
    // Removal summary.
    if (s.uninstallSummary && !summarySheet_) {
        QDialog* sheet = parts_->uninstallSummarySheet(*s.uninstallSummary, this);
        summarySheet_ = sheet;
        connect(sheet, &QDialog::finished, this, [this, sheet, vm] {
            if (summarySheet_ == sheet) summarySheet_ = nullptr;
            sheet->deleteLater();
            vm->closeUninstallSummary();
        });
        if (auto* quit = sheet->findChild<QPushButton*>("quitButton")) {
            connect(quit, &QPushButton::clicked, this, [vm] { vm->quitAfterUninstall(); });
        }
        sheet->open();
    } else if (!s.uninstallSummary && summarySheet_) {
        // Quitting: the sheet goes without closing the summary's state.
        QDialog* sheet = summarySheet_;
        summarySheet_ = nullptr;
        sheet->disconnect(this);
        sheet->close();
        sheet->deleteLater();
    }
}

void MainView::renderAlerts() {
    const auto due = model_->alerts();
    // Alerts whose condition ended close without telling the model.
    for (auto it = alerts_.begin(); it != alerts_.end();) {
        const bool stillDue =
            std::any_of(due.begin(), due.end(), [&](const VM::AlertContent& a) { return a.alert == it->first; });
        if (!stillDue || !it->second) {
            if (QMessageBox* box = it->second) {
                box->disconnect(this);
                box->close();
                box->deleteLater();
            }
            it = alerts_.erase(it);
        } else {
            ++it;
        }
    }
    MainWindowVM* vm = model_.get();
    for (const VM::AlertContent& content : due) {
        if (alerts_.count(content.alert)) continue;
        auto* box = new QMessageBox(this);
        box->setObjectName("alert");
        box->setWindowModality(Qt::WindowModal);
        fillAlert(box, QString::fromStdString(content.title), content.message);
        QAbstractButton* remove = nullptr;
        if (content.alert == VM::Alert::uninstallConfirm) {
            box->setIcon(QMessageBox::Warning);
            QPushButton* cancel = box->addButton(QMessageBox::Cancel);
            remove = box->addButton("Remove", QMessageBox::DestructiveRole);
            // A destructive choice is never what Return picks.
            box->setDefaultButton(cancel);
            box->setEscapeButton(cancel);
        } else {
            box->addButton(QMessageBox::Ok);
        }
        const VM::Alert alert = content.alert;
        alerts_[alert] = box;
        connect(box, &QMessageBox::finished, this, [this, box, alert, vm, remove] {
            auto found = alerts_.find(alert);
            if (found != alerts_.end() && found->second == box) alerts_.erase(found);
            box->deleteLater();
            // Every way out clears the alert's own condition; "Remove" then
            // starts the removal.
            const bool removing = remove && box->clickedButton() == remove;
            vm->dismissAlert(alert);
            if (removing) vm->confirmUninstall();
        });
        box->open();
    }
}

}  // namespace mirelane
