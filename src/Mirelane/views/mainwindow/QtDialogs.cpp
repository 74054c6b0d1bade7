#include "Mirelane/views/mainwindow/QtDialogs.h"

#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QUrl>

#include <vector>

#include "Mirelane/views/ViewText.h"
#include "MirelanePlatform/Workspace.h"

namespace mirelane {

QtDialogs::QtDialogs(Workspace* workspace, QWidget* parent) : workspace_(workspace), parent_(parent) {}

QWidget* QtDialogs::owner() const { return parent_ ? parent_ : QApplication::activeWindow(); }

std::optional<std::filesystem::path> QtDialogs::runSavePanel(const SavePanel& panel) {
    QFileDialog dialog(owner());
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    QStringList patterns;
    for (const auto& extension : panel.allowedExtensions) patterns << "*." + QString::fromStdString(extension);
    if (!patterns.isEmpty()) dialog.setNameFilter("Plain text (" + patterns.join(' ') + ")");
    dialog.selectFile(QString::fromStdString(panel.suggestedName));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return std::filesystem::path(dialog.selectedFiles().front().toStdString());
}

std::size_t QtDialogs::runAlert(const Alert& alert) {
    QMessageBox box(owner());
    box.setIcon(alert.style == AlertStyle::warning ? QMessageBox::Warning : QMessageBox::Information);
    box.setTextFormat(Qt::PlainText);
    box.setText(QString::fromStdString(alert.message));
    box.setInformativeText(QString::fromStdString(alert.informativeText));
    std::vector<QAbstractButton*> buttons;
    for (const auto& title : alert.buttons) {
        buttons.push_back(box.addButton(buttonText(title), QMessageBox::AcceptRole));
    }
    if (!buttons.empty()) box.setDefaultButton(static_cast<QPushButton*>(buttons.front()));
    box.exec();
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        if (box.clickedButton() == buttons[i]) return i;
    }
    return buttons.empty() ? 0 : buttons.size() - 1;  // closed without a button: the last, never an action
}

std::expected<void, std::string> QtDialogs::revealFile(const std::filesystem::path& file) {
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                       "org.freedesktop.FileManager1", "ShowItems");
    call << QStringList{QUrl::fromLocalFile(QString::fromStdString(file.string())).toString()} << QString();
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 3000);
    if (reply.type() == QDBusMessage::ReplyMessage) return {};
    if (!workspace_) return std::unexpected("no file manager answered: " + reply.errorMessage().toStdString());
    return workspace_->openFile(file.parent_path());
}

void QtClipboard::setText(const std::string& text) {
    QApplication::clipboard()->setText(QString::fromStdString(text), QClipboard::Clipboard);
}

std::expected<void, std::string> saveTextAtomically(const std::filesystem::path& file, const std::string& text) {
    QSaveFile out(QString::fromStdString(file.string()));
    if (!out.open(QIODevice::WriteOnly)) return std::unexpected(out.errorString().toStdString());
    if (out.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size())) {
        const std::string error = out.errorString().toStdString();
        out.cancelWriting();
        return std::unexpected(error);
    }
    if (!out.commit()) return std::unexpected(out.errorString().toStdString());
    return {};
}

}  // namespace mirelane
