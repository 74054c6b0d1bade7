#include "Mirelane/views/ViewText.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPixmap>
#include <QWidget>

namespace mirelane {

namespace {

void collect(const QWidget* widget, std::vector<std::string>& out) {
    if (!widget->isVisibleTo(widget->window()) && widget != widget->window()) return;
    if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        if (!label->text().isEmpty()) out.push_back(label->text().toStdString());
    } else if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
        if (!button->text().isEmpty()) out.push_back(shownButtonText(button->text()));
    }
    for (const QObject* child : widget->children()) {
        if (const auto* w = qobject_cast<const QWidget*>(child); w && !w->isWindow()) collect(w, out);
    }
}

}  // namespace

QString buttonText(std::string_view text) {
    QString out = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    out.replace('&', "&&");
    return out;
}

std::string shownButtonText(const QString& text) {
    QString shown;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == '&' && i + 1 < text.size()) ++i;
        shown += text[i];
    }
    return shown.toStdString();
}

std::vector<std::string> visibleTexts(const QWidget* root) {
    std::vector<std::string> out;
    if (root) collect(root, out);
    return out;
}

bool savePNG(QWidget* widget, const std::filesystem::path& file) {
    return widget->grab().save(QString::fromStdString(file.string()), "PNG");
}

}  // namespace mirelane
