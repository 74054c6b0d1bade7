#include "Mirelane/views/PlaceholderViews.h"

#include <QLabel>
#include <QVBoxLayout>

namespace mirelane {

namespace {
QLabel* title(const char* text, QWidget* parent) {
    auto* label = new QLabel(QString::fromUtf8(text), parent);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() + 8);
    label->setFont(font);
    label->setAlignment(Qt::AlignHCenter);
    return label;
}
}  // namespace

MainView::MainView(QWidget* parent) : QWidget(parent) {
    setObjectName("MainView");
    auto* column = new QVBoxLayout(this);
    column->addStretch(1);
    column->addWidget(title("Mirelane", this));
    lastCommand_ = new QLabel(this);
    lastCommand_->setAlignment(Qt::AlignHCenter);
    column->addWidget(lastCommand_);
    column->addStretch(1);
    setTriggers(std::nullopt, std::nullopt);
}

void MainView::setTriggers(const std::optional<std::string>& checkUpdate, const std::optional<std::string>& uninstall) {
    QString text;
    if (checkUpdate) text += "Check for updates requested: " + QString::fromStdString(*checkUpdate);
    if (uninstall) {
        if (!text.isEmpty()) text += "\n";
        text += "Uninstall requested: " + QString::fromStdString(*uninstall);
    }
    lastCommand_->setText(text);
    lastCommand_->setVisible(!text.isEmpty());
}

}  // namespace mirelane
