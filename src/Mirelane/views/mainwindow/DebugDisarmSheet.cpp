#include "Mirelane/views/mainwindow/DebugDisarmSheet.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace mirelane {

DebugDisarmSheet::DebugDisarmSheet(std::optional<std::string> adminAuth, AppState&, QWidget* parent)
    : QDialog(parent), adminAuth_(std::move(adminAuth)) {
    setObjectName("debugDisarmSheet");
    setWindowModality(Qt::WindowModal);
    auto* column = new QVBoxLayout(this);
    column->addWidget(new QLabel("Debug: Disarm", this));
    auto* close = new QPushButton("Close", this);
    close->setObjectName("closeButton");
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    column->addWidget(close, 0, Qt::AlignRight);
}

}  // namespace mirelane
