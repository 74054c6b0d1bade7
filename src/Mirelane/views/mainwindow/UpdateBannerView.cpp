#include "Mirelane/views/mainwindow/UpdateBannerView.h"

#include <QHBoxLayout>
#include <QLabel>

namespace mirelane {

UpdateBannerView::UpdateBannerView(const AvailableUpdate& update, QWidget* parent) : QWidget(parent), update_(update) {
    setObjectName("updateBanner");
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet("#updateBanner { background: rgba(0,122,255,26); }");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 8, 14, 8);
    auto* text = new QLabel(this);
    text->setTextFormat(Qt::PlainText);
    text->setText(QString::fromStdString("Mirelane " + update.version + " (" + update.build + ") is available"));
    row->addWidget(text);
    row->addStretch(1);
}

}  // namespace mirelane
