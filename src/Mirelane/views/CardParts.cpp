#include "Mirelane/views/CardParts.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>

namespace mirelane {

QFrame* cardDivider(QWidget* parent, int alpha) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setStyleSheet(QString("color: rgba(128,128,128,%1);").arg(alpha));
    return line;
}

QHBoxLayout* cardHeaderRow(QHBoxLayout* row, QLabel* title) {
    row->setContentsMargins(12, 10, 12, 6);
    QFont bold = title->font();
    bold.setWeight(QFont::DemiBold);
    title->setFont(bold);
    row->addWidget(title);
    row->addStretch(1);
    return row;
}

}  // namespace mirelane
