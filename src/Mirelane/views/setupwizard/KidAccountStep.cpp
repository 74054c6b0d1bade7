#include "Mirelane/views/Palette.h"
#include "Mirelane/viewmodels/PlatformWording.h"
#include "Mirelane/views/setupwizard/KidAccountStep.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "Mirelane/views/FailureText.h"
#include "Mirelane/views/SystemSymbols.h"

namespace mirelane {

namespace {

const QColor kOrange(150, 60, 0);
const QColor kSecondary(92, 92, 96);
const QColor kGreen(22, 104, 44);

QString prominent() { return palette::prominentButton("border-radius: 6px; padding: 5px 14px;"); }
const char* kBordered = "QPushButton { border: 1px solid rgba(128,128,128,120); border-radius: 6px; padding: 5px 14px; }";
const char* kBorderless = "QPushButton { border: none; color: rgb(0,88,184); padding: 2px; }";

QLabel* label(const QString& text, QWidget* parent, double delta = 0, QFont::Weight weight = QFont::Normal,
              std::optional<QColor> color = std::nullopt) {
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    QFont font = l->font();
    font.setPointSizeF(font.pointSizeF() + delta);
    font.setWeight(weight);
    l->setFont(font);
    if (color) {
        QPalette palette = l->palette();
        palette.setColor(QPalette::WindowText, *color);
        l->setPalette(palette);
    }
    return l;
}

QLabel* label(const std::string& text, QWidget* parent, double delta = 0, QFont::Weight weight = QFont::Normal,
              std::optional<QColor> color = std::nullopt) {
    return label(QString::fromStdString(text), parent, delta, weight, color);
}

// A symbol and a text on one line.
QWidget* symbolLine(const std::string& symbol, QLabel* text, QWidget* parent, std::optional<QColor> color = std::nullopt) {
    auto* line = new QWidget(parent);
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    auto* glyph = symbolLabel(symbol, color.value_or(parent->palette().color(QPalette::WindowText)),
                              text->font().pointSizeF(), line);
    glyph->setFixedWidth(20);
    glyph->setAlignment(Qt::AlignCenter);
    row->addWidget(glyph, 0, Qt::AlignTop);
    text->setParent(line);
    row->addWidget(text, 1);
    return line;
}

QPushButton* button(const QString& text, const char* name, const QString& style, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    b->setStyleSheet(style);
    return b;
}

// A button whose label is `symbol` then `text`.
QPushButton* button(std::string_view symbol, const QColor& colour, const QString& text, const char* name,
                    const char* style, QWidget* parent) {
    QPushButton* b = button(text, name, style, parent);
    setButtonSymbol(b, symbol, colour, b->font().pointSizeF());
    return b;
}

// A large symbol centred above a step's heading.
QLabel* headingSymbol(std::string_view symbol, const QColor& colour, QWidget* parent) {
    QLabel* l = symbolLabel(symbol, colour, parent->font().pointSizeF() + 24, parent);
    l->setAlignment(Qt::AlignHCenter);
    return l;
}

// A labelled field: the label (caption, secondary) above a bordered field.
QLineEdit* labeledField(QVBoxLayout* column, QWidget* parent, const char* title, const char* placeholder,
                        const char* name, bool secure) {
    column->addWidget(label(QString(title), parent, -2, QFont::Normal, kSecondary));
    auto* field = new QLineEdit(parent);
    field->setObjectName(name);
    field->setPlaceholderText(placeholder);
    if (secure) field->setEchoMode(QLineEdit::Password);
    column->addWidget(field);
    return field;
}

void setIfDifferent(QLineEdit* field, const std::string& text) {
    const QString value = QString::fromStdString(text);
    if (field->text() != value) field->setText(value);
}

QFrame* box(const char* name, const char* outline, QWidget* parent) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(name);
    frame->setStyleSheet(QString("QFrame#%1 { border: 1px solid %2; border-radius: 8px; }").arg(name, outline));
    return frame;
}

}  // namespace

KidAccountStep::KidAccountStep(SetupWizardVM& model, QWidget* parent) : WizardStepContent(parent), model_(model) {
    setObjectName("kidAccountStep");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    buildChooser(column);
    buildCompletion(column);
    buildAlreadySet(column);
    refresh();
    // Each appearance of the step, whichever screen it shows.
    model_.startFileVaultProbe();
}

void KidAccountStep::buildChooser(QVBoxLayout* outer) {
    chooser_ = new QWidget(this);
    chooser_->setObjectName("accountChooser");
    outer->addWidget(chooser_);
    auto* column = new QVBoxLayout(chooser_);
    column->setSpacing(14);
    column->addWidget(headingSymbol("person.crop.circle.badge.checkmark", accentColor(), chooser_));
    auto* heading = label(QString("Kid's Account"), chooser_, 10, QFont::DemiBold);
    heading->setAlignment(Qt::AlignHCenter);
    column->addWidget(heading);
    auto* intro = label(QString::fromUtf8("Most families have one account the child already uses. Pick it below \u2014 "
                                          "Mirelane will keep it and all its data, just make it a standard (non-admin) "
                                          "account and add a separate parent account."),
                        chooser_, 0, QFont::Normal, kSecondary);
    intro->setAlignment(Qt::AlignHCenter);
    column->addWidget(intro);

    loading_ = new QWidget(chooser_);
    loading_->setObjectName("loadingAccounts");
    auto* loadingRow = new QHBoxLayout(loading_);
    loadingRow->addStretch(1);
    loadingRow->addWidget(label(QString::fromUtf8("\u25CC"), loading_));
    loadingRow->addWidget(label(QString("Loading accounts..."), loading_));
    loadingRow->addStretch(1);
    column->addWidget(loading_);

    list_ = box("accountList", "rgba(128,128,128,90)", chooser_);
    auto* listColumn = new QVBoxLayout(list_);
    listColumn->setSpacing(0);
    rows_ = new QVBoxLayout();
    rows_->setSpacing(0);
    listColumn->addLayout(rows_);
    // In place of the rows when there are none: what is the case and what to do.
    listNotice_ = new QWidget(list_);
    listNotice_->setObjectName("accountListNotice");
    auto* noticeColumn = new QVBoxLayout(listNotice_);
    noticeColumn->setContentsMargins(10, 8, 10, 8);
    listNoticeTitle_ = label(QString(), listNotice_, 0, QFont::Medium);
    listNoticeTitle_->setObjectName("accountListNoticeTitle");
    noticeColumn->addWidget(listNoticeTitle_);
    listNoticeAdvice_ = label(QString(), listNotice_, -2, QFont::Normal, kSecondary);
    listNoticeAdvice_->setObjectName("accountListNoticeAdvice");
    noticeColumn->addWidget(listNoticeAdvice_);
    listColumn->addWidget(listNotice_);
    auto* footer = new QHBoxLayout();
    auto* openUsers = button("person.crop.circle.badge.plus", accentColor(),
                             QString::fromStdString(phrase(Phrase::openUsersButton)), "openUsersButton", kBorderless,
                             list_);
    refresh_ = button("arrow.clockwise", accentColor(), "Refresh", "refreshButton", kBorderless, list_);
    footer->addWidget(openUsers);
    footer->addStretch(1);
    footer->addWidget(refresh_);
    listColumn->addLayout(footer);
    usersAdvice_ = label(QString(), list_, -2, QFont::Normal, kSecondary);
    usersAdvice_->setObjectName("usersSettingsAdvice");
    usersAdvice_->setContentsMargins(10, 0, 10, 8);
    usersAdvice_->hide();
    listColumn->addWidget(usersAdvice_);
    column->addWidget(list_);
    connect(openUsers, &QPushButton::clicked, this, [this] { model_.openUsersAndGroups(); });
    connect(refresh_, &QPushButton::clicked, this, [this] { model_.loadMacUsers(); });

    standardSelected_ = symbolLine(
        "checkmark.circle",
        label(QString::fromUtf8("Standard account selected \u2014 click Next to continue."), chooser_, -2, QFont::Normal,
              kSecondary),
        chooser_, kSecondary);
    standardSelected_->setObjectName("standardSelected");
    column->addWidget(standardSelected_);

    // The administrator panel.
    adminPanel_ = box("adminPanel", "rgba(150,60,0,160)", chooser_);
    auto* adminColumn = new QVBoxLayout(adminPanel_);
    adminColumn->setContentsMargins(12, 12, 12, 12);
    adminTitle_ = label(QString(), adminPanel_, 0, QFont::Medium, kOrange);
    adminTitle_->setObjectName("adminPanelTitle");
    adminColumn->addWidget(symbolLine("person.badge.key", adminTitle_, adminPanel_, kOrange));
    adminColumn->addWidget(label(phrase(Phrase::adminPanelDetail),
                                 adminPanel_, -2, QFont::Normal, kSecondary));

    handoff_ = new QWidget(adminPanel_);
    handoff_->setObjectName("settingsHandoff");
    auto* handoffColumn = new QVBoxLayout(handoff_);
    handoffColumn->setContentsMargins(0, 0, 0, 0);
    auto* divider = new QFrame(handoff_);
    divider->setFrameShape(QFrame::HLine);
    handoffColumn->addWidget(divider);
    handoffColumn->addWidget(
        symbolLine("lock.shield", label(QString("FileVault is on"), handoff_, 0, QFont::DemiBold), handoff_));
    handoffColumn->addWidget(label(QString("Create your parent account in System Settings so macOS keeps it able to "
                                           "unlock this Mac at startup:\n\n1. Click Open Users & Groups.\n"
                                           "2. Add a new user \u2014 set Account Type to Administrator.\n"
                                           "3. Come back here and click Continue."),
                                   handoff_, -2, QFont::Normal, kSecondary));
    auto* handoffButtons = new QHBoxLayout();
    auto* handoffOpen = button("person.crop.circle.badge.plus", accentColor(), "Open Users && Groups", "handoffOpenButton",
                               kBordered, handoff_);
    handoffContinue_ = button(QString::fromUtf8("I've created it \u2014 Continue"), "handoffContinueButton", prominent(),
                              handoff_);
    handoffButtons->addWidget(handoffOpen);
    handoffButtons->addWidget(handoffContinue_);
    handoffButtons->addStretch(1);
    handoffColumn->addLayout(handoffButtons);
    adminColumn->addWidget(handoff_);
    connect(handoffOpen, &QPushButton::clicked, this, [this] { model_.startSettingsHandoff(); });
    connect(handoffContinue_, &QPushButton::clicked, this, [this] { model_.convertAfterSettingsHandoff(); });

    parentForm_ = new QWidget(adminPanel_);
    parentForm_->setObjectName("parentForm");
    auto* parentColumn = new QVBoxLayout(parentForm_);
    parentColumn->setContentsMargins(0, 0, 0, 0);
    auto* parentDivider = new QFrame(parentForm_);
    parentDivider->setFrameShape(QFrame::HLine);
    parentColumn->addWidget(parentDivider);
    parentColumn->addWidget(label(QString("Create your parent account"), parentForm_, -2, QFont::DemiBold));
    parentFullName_ = labeledField(parentColumn, parentForm_, "Your name", "e.g. Mom", "parentFullName", false);
    parentUsername_ = labeledField(parentColumn, parentForm_, "Account name", "e.g. mom", "parentUsername", false);
    parentPassword_ = labeledField(parentColumn, parentForm_, "Password", "At least 4 characters", "parentPassword", true);
    convert_ = button(QString("Create parent account && convert"), "convertButton", prominent(), parentForm_);
    parentColumn->addWidget(convert_, 0, Qt::AlignLeft);
    adminColumn->addWidget(parentForm_);
    connect(parentFullName_, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_.setParentFullName(text.toStdString()); });
    connect(parentUsername_, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_.editParentUsername(text.toStdString()); });
    connect(parentPassword_, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_.setParentPassword(text.toStdString()); });
    connect(convert_, &QPushButton::clicked, this, [this] { model_.convertWithParentAccount(); });

    adminError_ = label(QString(), adminPanel_, -2, QFont::Normal, kOrange);
    adminError_->setObjectName("adminPanelError");
    adminColumn->addWidget(adminError_);
    column->addWidget(adminPanel_);

    // The create form, inside a disclosure group that starts collapsed.
    disclosure_ = new QToolButton(chooser_);
    disclosure_->setObjectName("createDisclosure");
    disclosure_->setText("Set up a separate new account for your child instead");
    disclosure_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    disclosure_->setArrowType(Qt::RightArrow);
    disclosure_->setCheckable(true);
    disclosure_->setAutoRaise(true);
    column->addWidget(disclosure_, 0, Qt::AlignLeft);
    createForm_ = new QWidget(chooser_);
    createForm_->setObjectName("createForm");
    auto* createColumn = new QVBoxLayout(createForm_);
    createColumn->addWidget(label(QString("Create a standard account"), createForm_, 0, QFont::Medium));
    createColumn->addWidget(label(phrase(Phrase::createAccountDetail),
                                  createForm_, -2, QFont::Normal, kSecondary));
    fullName_ = labeledField(createColumn, createForm_, "Full name", "e.g. Emma", "createFullName", false);
    username_ = labeledField(createColumn, createForm_, "Account name", "e.g. emma", "createUsername", false);
    password_ = labeledField(createColumn, createForm_, "Password", "At least 4 characters", "createPassword", true);
    createMessage_ = label(QString(), createForm_, -2, QFont::Normal, kOrange);
    createMessage_->setObjectName("createMessage");
    createColumn->addWidget(createMessage_);
    create_ = button(QString("Create Account"), "createAccountButton", prominent(), createForm_);
    createColumn->addWidget(create_, 0, Qt::AlignLeft);
    createForm_->setVisible(false);
    column->addWidget(createForm_);
    connect(disclosure_, &QToolButton::toggled, this, [this](bool open) {
        disclosure_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        createForm_->setVisible(open);
    });
    connect(fullName_, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_.setNewAccountFullName(text.toStdString()); });
    connect(username_, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_.editNewAccountUsername(text.toStdString()); });
    connect(password_, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_.setNewAccountPassword(text.toStdString()); });
    connect(create_, &QPushButton::clicked, this, [this] { model_.createStandardAccount(); });
}

void KidAccountStep::buildCompletion(QVBoxLayout* outer) {
    completion_ = new QWidget(this);
    completion_->setObjectName("conversionComplete");
    outer->addWidget(completion_);
    auto* column = new QVBoxLayout(completion_);
    column->setSpacing(14);
    column->addWidget(headingSymbol("checkmark.circle.fill", kGreen, completion_));
    auto* heading = label(QString("Parent account created"), completion_, 10, QFont::DemiBold);
    heading->setAlignment(Qt::AlignHCenter);
    column->addWidget(heading);
    auto* lines = box("completionBox", "rgba(128,128,128,90)", completion_);
    auto* linesColumn = new QVBoxLayout(lines);
    completionKid_ = label(QString(), lines);
    completionParent_ = label(QString(), lines);
    linesColumn->addWidget(symbolLine("person.crop.circle.badge.checkmark", completionKid_, lines));
    linesColumn->addWidget(symbolLine("person.badge.key", completionParent_, lines));
    linesColumn->addWidget(symbolLine("arrow.right.circle",
                                      label(QString("Log out, log in to your new administrator account, then open "
                                                    "Mirelane again to finish setup."),
                                            lines, 0, QFont::Medium),
                                      lines));
    column->addWidget(lines);
    auto* buttons = new QHBoxLayout();
    auto* login = button(QString("Go to Login Screen"), "goToLoginButton", kBordered, completion_);
    auto* quit = button(QString("Quit Mirelane"), "quitButton", prominent(), completion_);
    buttons->addStretch(1);
    buttons->addWidget(login);
    buttons->addWidget(quit);
    buttons->addStretch(1);
    column->addLayout(buttons);
    connect(login, &QPushButton::clicked, this, [this] { model_.showLoginWindow(); });
    connect(quit, &QPushButton::clicked, this, [] { QApplication::quit(); });
    fileVaultNote_ = label(QString("FileVault is on. This Mac will still unlock from your child's account as before. "
                                   "To also let the new parent account unlock at startup, open System Settings \u2192 "
                                   "Users after logging in (macOS will ask there)."),
                           completion_, -2);
    fileVaultNote_->setObjectName("fileVaultNote");
    column->addWidget(fileVaultNote_);
}

void KidAccountStep::buildAlreadySet(QVBoxLayout* outer) {
    alreadySet_ = new QWidget(this);
    alreadySet_->setObjectName("kidAccountAlreadySet");
    outer->addWidget(alreadySet_);
    auto* column = new QVBoxLayout(alreadySet_);
    column->setSpacing(14);
    column->addWidget(headingSymbol("checkmark.circle.fill", kGreen, alreadySet_));
    auto* heading = label(QString("Kid's Account"), alreadySet_, 10, QFont::DemiBold);
    heading->setAlignment(Qt::AlignHCenter);
    column->addWidget(heading);
    alreadySetLine_ = label(QString(), alreadySet_, 0, QFont::Normal, kSecondary);
    column->addWidget(symbolLine("person.crop.circle.badge.checkmark", alreadySetLine_, alreadySet_, kSecondary));
    column->addWidget(label(QString("Click Next to continue setup."), alreadySet_, -2, QFont::Normal, kSecondary));
}

void KidAccountStep::rebuildRows() {
    const auto& state = model_.state();
    if (rowsBuilt_ && rowsShown_ == state.macUsers && selectionShown_ == state.selectedUser) return;
    rowsBuilt_ = true;
    rowsShown_ = state.macUsers;
    selectionShown_ = state.selectedUser;
    while (QLayoutItem* item = rows_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    for (const auto& user : state.macUsers) {
        auto* row = new QPushButton(list_);
        row->setObjectName(QString::fromStdString("accountRow-" + user.username));
        row->setFlat(true);
        row->setStyleSheet("QPushButton { border: none; border-bottom: 1px solid rgba(128,128,128,60); text-align: left; }");
        row->setMinimumHeight(44);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(10, 4, 10, 4);
        auto* glyph = symbolLabel(user.isAdmin ? "person.badge.key" : "person", user.isAdmin ? kOrange : accentColor(),
                                  row->font().pointSizeF() + 2, row);
        glyph->setFixedWidth(24);
        glyph->setAlignment(Qt::AlignCenter);
        line->addWidget(glyph);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(0);
        texts->addWidget(label(user.fullName, row, 0, QFont::Medium));
        auto* username = label(user.username, row, -2);
        username->setStyleSheet(QString("color: %1;").arg(kSecondary.name()));
        texts->addWidget(username);
        line->addLayout(texts, 1);
        if (user.isAdmin) {
            auto* badge = label(QString("Admin"), row, -3, QFont::Normal, kOrange);
            badge->setObjectName("adminBadge");
            badge->setWordWrap(false);
            badge->setStyleSheet("QLabel#adminBadge { color: rgb(150,60,0); border: 1px solid rgb(150,60,0); border-radius: 7px;"
                                 " padding: 0 6px; }");
            // A capsule around its word: as tall as the text, not the row.
            badge->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
            line->addWidget(badge, 0, Qt::AlignVCenter);
        }
        if (state.selectedUser == user.username) {
            auto* mark = symbolLabel("checkmark.circle.fill", accentColor(), row->font().pointSizeF() + 2, row);
            mark->setObjectName("selectedMark");
            line->addWidget(mark);
        }
        // Clicks on the row's labels reach the row.
        for (auto* child : row->findChildren<QLabel*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
        const std::string name = user.username;
        connect(row, &QPushButton::clicked, this, [this, name] { model_.selectMacUser(name); });
        rows_->addWidget(row);
    }
}

void KidAccountStep::refresh() {
    const auto& state = model_.state();
    const bool complete = state.conversionComplete;
    const bool already = !complete && model_.kidAccountAlreadyStandard();
    completion_->setVisible(complete);
    alreadySet_->setVisible(already);
    chooser_->setVisible(!complete && !already);

    if (complete) {
        completionKid_->setText(QString::fromStdString(model_.completionKidLine()));
        completionParent_->setText(QString::fromStdString(model_.completionParentLine()));
        fileVaultNote_->setVisible(model_.completionShowsFileVaultNote());
    }
    if (already) alreadySetLine_->setText(QString::fromStdString(model_.alreadySetLine()));
    if (complete || already) {
        loadingShown_ = false;
        return;
    }

    // The placeholder only until the list's first answer, found or not.
    const bool loading = state.accountList == SetupWizardVM::State::AccountList::unknown;
    loading_->setVisible(loading);
    list_->setVisible(!loading);
    const bool adminSelected = model_.selectedUserIsAdmin();
    standardSelected_->setVisible(!loading && !adminSelected && state.selectedUser.has_value());
    adminPanel_->setVisible(!loading && adminSelected);
    disclosure_->setVisible(!loading);
    createForm_->setVisible(!loading && disclosure_->isChecked());
    if (loading && !loadingShown_) {
        // The placeholder came on screen: load, then probe FileVault. Later,
        // so that the load's own redraw does not run inside this one.
        QPointer<KidAccountStep> self(this);
        QTimer::singleShot(0, this, [self] {
            if (!self) return;
            self->model_.loadMacUsers();
            self->model_.startFileVaultProbe();
        });
    }
    loadingShown_ = loading;
    if (loading) return;

    rebuildRows();
    const auto notice = model_.accountListNotice();
    listNotice_->setVisible(notice.has_value());
    if (notice) {
        listNoticeTitle_->setText(QString::fromStdString(notice->title));
        listNoticeAdvice_->setText(QString::fromStdString(notice->advice));
    }
    refresh_->setEnabled(!state.macUsersLoading);
    const auto usersAdvice = model_.usersSettingsAdvice();
    usersAdvice_->setVisible(usersAdvice.has_value());
    if (usersAdvice) usersAdvice_->setText(QString::fromStdString(*usersAdvice));
    // Nobody to pick: the create form is the way on, so it opens (once; the
    // parent may close it again).
    const bool empty = notice && !notice->failed;
    if (empty && !emptyShown_) disclosure_->setChecked(true);
    emptyShown_ = empty;
    const bool busy = state.isProcessing;
    adminTitle_->setText(QString::fromStdString(model_.adminPanelTitle()));
    const bool handoff = model_.needsSettingsHandoff();
    handoff_->setVisible(handoff);
    parentForm_->setVisible(!handoff);
    handoffContinue_->setEnabled(state.settingsHandoffStarted && !busy);
    handoffContinue_->setText(busy ? QString::fromUtf8("\u25CC Working\u2026")
                                   : QString::fromUtf8("I've created it \u2014 Continue"));
    setIfDifferent(parentFullName_, state.parentFullName);
    setIfDifferent(parentUsername_, state.parentUsername);
    setIfDifferent(parentPassword_, state.parentPassword);
    convert_->setEnabled(model_.parentFormValid() && !busy);
    convert_->setText(busy ? QString::fromUtf8("\u25CC Setting up\u2026") : QString("Create parent account && convert"));
    adminError_->setVisible(state.errorMessage.has_value());
    showFailure(adminError_, state.errorMessage ? std::string_view(*state.errorMessage) : std::string_view());

    setIfDifferent(fullName_, state.newAccountFullName);
    setIfDifferent(username_, state.newAccountUsername);
    setIfDifferent(password_, state.newAccountPassword);
    const auto message = model_.newAccountValidationMessage();
    createMessage_->setVisible(message.has_value());
    createMessage_->setText(message ? QString::fromStdString(*message) : QString());
    create_->setEnabled(model_.canCreateAccount() && !busy);
    create_->setText(busy ? QString::fromUtf8("\u25CC Creating\u2026") : QString("Create Account"));
}

}  // namespace mirelane
