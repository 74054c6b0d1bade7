#include "Mirelane/views/FailureText.h"

#include <QLabel>
#include <QFont>
#include <QMessageBox>

#include "Mirelane/viewmodels/ParentWording.h"

namespace mirelane {

namespace {

QString fromText(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

void showFailure(QLabel* label, std::string_view failure) {
    label->setTextFormat(Qt::PlainText);
    if (failure.empty()) {
        label->clear();
        label->setToolTip({});
        return;
    }
    const ParentWording wording = parentWording(failure);
    label->setText(QString::fromStdString(wording.sentence));
    label->setToolTip(wording.details ? QString::fromStdString(*wording.details) : QString());
}

void fillAlert(QMessageBox* box, const QString& title, std::string_view message) {
    const ParentWording wording = parentWording(message);
    box->setTextFormat(Qt::PlainText);
    box->setWindowTitle(title);
    box->setText(title);
    box->setInformativeText(QString::fromStdString(wording.sentence));
    box->setDetailedText(wording.details ? fromText(*wording.details) : QString());
    for (QLabel* label : box->findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
    if (auto* headline = box->findChild<QLabel*>("qt_msgbox_label")) {
        QFont bold = headline->font();
        bold.setWeight(QFont::DemiBold);
        headline->setFont(bold);
    }
}

}  // namespace mirelane
