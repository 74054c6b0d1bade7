#include "Mirelane/views/mainwindow/PairingSheetView.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "Mirelane/viewmodels/PlatformWording.h"
#include "Mirelane/views/FailureText.h"
#include "Mirelane/views/SystemSymbols.h"
#include "Mirelane/views/setupwizard/QRCodeView.h"

namespace mirelane {

namespace {

const char* kProminentStyle =
    "QPushButton { background: rgb(0,88,184); color: white; border: none; border-radius: 5px; padding: 4px 14px; }";

QLabel* plainLabel(const QString& text, const char* objectName, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setAlignment(Qt::AlignHCenter);
    return label;
}

QLabel* sheetSymbol(const char* symbol, const QColor& colour, QWidget* parent) {
    QLabel* label = symbolLabel(symbol, colour, 40, parent);
    label->setObjectName("sheetSymbol");
    label->setAlignment(Qt::AlignHCenter);
    return label;
}

QLabel* titleLabel(const QString& text, QWidget* parent) {
    QLabel* label = plainLabel(text, "sheetTitle", parent);
    QFont font = styledFont(label->font(), TextStyle::title2);
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    return label;
}

QLabel* calloutLabel(const char* text, QWidget* parent) {
    QLabel* label = plainLabel(QString::fromUtf8(text), "sheetMessage", parent);
    label->setFont(styledFont(label->font(), TextStyle::callout));
    label->setStyleSheet("color: rgb(92,92,96);");
    label->setWordWrap(true);
    return label;
}

}  // namespace

PairingSheetView::PairingSheetView(std::shared_ptr<PairingSheetVM> model, QWidget* parent)
    : QDialog(parent), model_(std::move(model)) {
    model_->setCopyText([](const std::string& code) {
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        clipboard->setText(QString::fromStdString(code));
    });
    setObjectName("pairingSheet");
    setWindowModality(Qt::WindowModal);
    setMinimumSize(kWidth, kHeight);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(32, 32, 32, 32);
    column->setSpacing(20);
    // The sheet is never smaller than what it holds: a code grown for a long
    // pairing text pushes the link below it down, never the link into the
    // code's quiet zone.
    column->setSizeConstraint(QLayout::SetMinimumSize);
    column->addStretch(1);
    if (model_->mode() == PairingSheetVM::Mode::paired) {
        setWindowTitle("Paired");
        column->addWidget(sheetSymbol("checkmark.seal.fill", QColor(22, 104, 44), this));
        title_ = titleLabel("Paired", this);
        column->addWidget(title_);
        column->addWidget(calloutLabel(phrase(Phrase::pairingSheetDone).c_str(), this));
        done_ = new QPushButton("Done", this);
        done_->setObjectName("doneButton");
        done_->setStyleSheet(kProminentStyle);
        connect(done_, &QPushButton::clicked, this, &QDialog::accept);
        column->addWidget(done_, 0, Qt::AlignHCenter);
    } else {
        const QString title = QString::fromStdString(model_->qrTitle());
        setWindowTitle(title);
        column->addWidget(sheetSymbol("qrcode", QColor(0, 88, 184), this));
        title_ = titleLabel(title, this);
        column->addWidget(title_);
        column->addWidget(calloutLabel(phrase(Phrase::pairingSheetScan).c_str(), this));
        codeArea_ = new QWidget(this);
        codeArea_->setObjectName("codeArea");
        codeArea_->setFixedSize(kCodeSide, kCodeSide);
        codeLayout_ = new QVBoxLayout(codeArea_);
        codeLayout_->setContentsMargins(0, 0, 0, 0);
        progressBox_ = new QWidget(codeArea_);
        auto* progressColumn = new QVBoxLayout(progressBox_);
        progressColumn->addStretch(1);
        progress_ = new QProgressBar(progressBox_);
        progress_->setObjectName("pairingProgress");
        progress_->setRange(0, 0);  // busy: no known end
        progress_->setTextVisible(false);
        progressColumn->addWidget(progress_);
        progressColumn->addWidget(plainLabel(QString::fromUtf8("Generating pairing code…"), "progressLabel", progressBox_));
        progressColumn->addStretch(1);
        codeLayout_->addWidget(progressBox_);
        column->addWidget(codeArea_, 0, Qt::AlignHCenter);
        // As in the wizard: a phone that cannot scan takes the code as text.
        copy_ = new QPushButton(QString::fromUtf8(PairingSheetVM::kCopyOffer), this);
        copy_->setObjectName("copyPairingCode");
        copy_->setFlat(true);
        copy_->setCursor(Qt::PointingHandCursor);
        copy_->setAutoDefault(false);
        copy_->setStyleSheet("QPushButton { border: none; color: rgb(0,88,184); padding: 2px; }");
        setButtonSymbol(copy_, "doc.on.doc", QColor(0, 88, 184), copy_->font().pointSizeF());
        copy_->hide();
        connect(copy_, &QPushButton::clicked, this, [this] { model_->copyCode(); });
        column->addWidget(copy_, 0, Qt::AlignHCenter);
        copyHint_ = new QLabel(this);
        copyHint_->setObjectName("pairingTextHint");
        // Fixed markup only: the bold run of the sentence.
        copyHint_->setTextFormat(Qt::RichText);
        copyHint_->setText(QString::fromStdString(phrase(Phrase::pairTextHint)));
        copyHint_->setWordWrap(true);
        copyHint_->setAlignment(Qt::AlignHCenter);
        copyHint_->setFont(styledFont(copyHint_->font(), TextStyle::callout));
        copyHint_->setStyleSheet("color: rgb(92,92,96);");
        copyHint_->hide();
        column->addWidget(copyHint_);
        cancel_ = new QPushButton("Cancel", this);
        cancel_->setObjectName("cancelButton");
        connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
        column->addWidget(cancel_, 0, Qt::AlignHCenter);
    }
    column->addStretch(1);
    // 360 by 420 unless the fonts need more: nothing may overlap the code.
    resize(QSize(kWidth, kHeight).expandedTo(sizeHint()));
    model_->addObserver([this] { render(); });
}

PairingSheetView::~PairingSheetView() {
    model_->close();
    if (alert_) alert_->disconnect(this);
}

void PairingSheetView::done(int result) {
    model_->close();
    if (alert_) {
        alert_->disconnect(this);
        alert_->close();
    }
    QDialog::done(result);
}

void PairingSheetView::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (appeared_) return;
    appeared_ = true;
    model_->onAppear();
}

void PairingSheetView::render() {
    if (codeArea_ && !code_ && model_->showsCode()) {
        const std::string& text = *model_->pairingQRData();
        code_ = new QRCodeView(QByteArray(text.data(), static_cast<qsizetype>(text.size())), codeArea_);
        // A long pairing code needs more room than 200 points on a screen
        // without scaling; the sheet grows with it.
        const int side = code_->readableSide(kCodeSide, devicePixelRatioF());
        codeArea_->setFixedSize(side, side);
        code_->setFixedSize(side, side);
        layout()->activate();
        resize(size().expandedTo(sizeHint()));
        progressBox_->hide();
        codeLayout_->addWidget(code_);
        codeLayout_->activate();
        code_->show();
    }
    if (copy_) {
        const bool shown = model_->showsCode();
        copy_->setVisible(shown);
        copy_->setText(QString::fromStdString(model_->copyButtonLabel()));
        const bool copied = model_->copyButtonLabel() != PairingSheetVM::kCopyOffer;
        if (copyHint_->isVisible() != copied) {
            copyHint_->setVisible(copied);
            layout()->activate();
            resize(size().expandedTo(sizeHint()));
        }
    }
    const auto& error = model_->errorMessage();
    if (error && !alert_) {
        auto* box = new QMessageBox(this);
        box->setObjectName("pairingErrorAlert");
        box->setWindowModality(Qt::WindowModal);
        fillAlert(box, PairingSheetVM::kErrorTitle, model_->errorAlertMessage());
        box->setIcon(QMessageBox::Warning);
        box->addButton(QMessageBox::Ok);
        alert_ = box;
        connect(box, &QMessageBox::finished, this, [this, box] {
            if (alert_ == box) alert_ = nullptr;
            box->deleteLater();
            model_->dismissError();
        });
        box->open();
    } else if (!error && alert_) {
        QMessageBox* box = alert_;
        alert_ = nullptr;
        box->disconnect(this);
        box->close();
        box->deleteLater();
    }
}

}  // namespace mirelane
