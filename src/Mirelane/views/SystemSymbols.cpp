#include "Mirelane/views/SystemSymbols.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QPixmapCache>
#include <QScreen>

#include <cstdlib>
#include <mutex>
#include <string>

namespace mirelane {

namespace {

// Adwaita's symbolic icons are single-colour shapes made to be tinted, as the
// platform's symbols are; Breeze fills in the few shapes Adwaita has none of
// (a QR code, a trophy, a wand, a globe, sliders, a tapping hand, speech
// bubbles, an empty circle drawn solid). Both are Debian packages that scripts/bootstrap installs.
constexpr const char* kTheme = "Adwaita";
constexpr const char* kFallbackTheme = "breeze";

const std::vector<SystemSymbol> kSymbols = {
    // Marks of state.
    {"checkmark.circle.fill", "emblem-default-symbolic", "\u2714"},
    {"checkmark.circle", "emblem-ok-symbolic", "\u2713"},
    {"checkmark.seal.fill", "emblem-default-symbolic", "\u2714"},
    {"checkmark.shield.fill", "security-high-symbolic", "\u2714"},
    {"circle", "draw-circle", "\u25CB"},
    {"exclamationmark.triangle.fill", "dialog-warning-symbolic", "\u26A0"},
    {"xmark.circle", "process-stop-symbolic", "\u2715"},
    {"xmark.circle.fill", "process-stop-symbolic", "\u2716"},
    {"xmark.octagon", "action-unavailable-symbolic", "\u2297"},
    {"info.circle", "help-about-symbolic", "\u2139"},
    {"questionmark.circle", "help-faq-symbolic", "?"},
    {"hand.raised.fill", "preferences-system-privacy-symbolic", "\u270B"},
    {"clock.fill", "preferences-system-time-symbolic", "\u25F7"},
    {"hourglass", "preferences-system-time-symbolic", "\u231B"},
    {"pause.circle.fill", "media-playback-pause-symbolic", "\u2016"},
    {"moon.stars.fill", "weather-clear-night-symbolic", "\u263E"},
    {"trophy", "games-highscores", "\u2606"},
    {"trophy.fill", "games-highscores", "\u2605"},
    // Protections.
    {"shield.checkered", "security-high-symbolic", "\u25C8"},
    {"shield.lefthalf.filled", "security-medium-symbolic", "\u25C8"},
    {"network.badge.shield.half.filled", "security-medium-symbolic", "\u25C8"},
    {"exclamationmark.shield", "security-low-symbolic", "\u26A0"},
    {"lock.shield", "channel-secure-symbolic", "\u25C6"},
    {"lock.shield.fill", "channel-secure-symbolic", "\u25C6"},
    {"lock.app.dashed", "changes-prevent-symbolic", "\u25A3"},
    {"network", "network-wired-symbolic", "\u25CE"},
    {"magnifyingglass", "system-search-symbolic", "\u2315"},
    {"gamecontroller", "input-gaming-symbolic", "\u265F"},
    {"globe", "globe", "\u25CD"},
    {"antenna.radiowaves.left.and.right.slash", "network-vpn-disabled-symbolic", "\u2298"},
    {"touchid", "auth-fingerprint-symbolic", "\u261D"},
    // Things.
    {"app", "application-x-executable-symbolic", "\u25A1"},
    {"app.dashed", "application-x-executable-symbolic", "\u25A2"},
    {"app.badge.checkmark", "application-x-executable-symbolic", "\u25A3"},
    {"folder", "folder-symbolic", "\u25A4"},
    {"doc.text", "text-x-generic-symbolic", "\u2637"},
    {"doc.on.doc", "edit-copy-symbolic", "\u2750"},
    {"doc.badge.gearshape.fill", "document-properties-symbolic", "\u2699"},
    {"envelope.fill", "mail-unread-symbolic", "\u2709"},
    {"bubble.left.and.bubble.right.fill", "dialog-messages", "\u275E"},
    {"qrcode", "view-barcode-qr", "\u25A6"},
    {"iphone", "phone-apple-iphone-symbolic", "\u260E"},
    {"iphone.and.arrow.forward", "phone-apple-iphone-symbolic", "\u260E"},
    {"menubar.dock.rectangle", "focus-top-bar-symbolic", "\u25AD"},
    {"trash", "user-trash-symbolic", "\u2715"},
    {"gearshape", "emblem-system-symbolic", "\u2699"},
    {"gearshape.2.fill", "applications-system-symbolic", "\u2699"},
    {"gearshape.arrow.triangle.2.circlepath", "emblem-system-symbolic", "\u2699"},
    {"wrench.and.screwdriver", "preferences-system-symbolic", "\u2692"},
    {"wrench.and.screwdriver.fill", "preferences-system-symbolic", "\u2692"},
    {"slider.horizontal.3", "settings-configure", "\u2630"},
    {"wand.and.stars", "tools-wizard", "\u2726"},
    {"hand.tap", "transform-browse", "\u261D"},
    {"eye", "view-reveal-symbolic", "\u25C9"},
    {"eye.slash.fill", "view-conceal-symbolic", "\u2298"},
    // People.
    {"person", "avatar-default-symbolic", "\u263A"},
    {"person.2.fill", "system-users-symbolic", "\u263B"},
    {"figure.and.child.holdinghands", "preferences-system-parental-controls-symbolic", "\u263A"},
    {"person.badge.key", "dialog-password-symbolic", "\u26BF"},
    {"person.crop.circle.badge.checkmark", "avatar-default-symbolic", "\u263A"},
    {"person.crop.circle.badge.plus", "contact-new-symbolic", "\u2295"},
    // Arrows and controls.
    {"chevron.down", "pan-down-symbolic", "\u25BE"},
    {"chevron.up", "pan-up-symbolic", "\u25B4"},
    {"chevron.right", "pan-end-symbolic", "\u203A"},
    {"arrow.clockwise", "view-refresh-symbolic", "\u21BB"},
    {"arrow.triangle.2.circlepath", "emblem-synchronizing-symbolic", "\u21BB"},
    {"arrow.down.circle", "folder-download-symbolic", "\u21E9"},
    {"arrow.down.circle.fill", "folder-download-symbolic", "\u21E9"},
    {"arrow.right.circle", "go-next-symbolic", "\u2192"},
    {"arrow.up.right.square", "send-to-symbolic", "\u2197"},
    {"square.and.arrow.up", "document-send-symbolic", "\u21E7"},
    {"plus.circle", "list-add-symbolic", "\u2295"},
    {"plus.circle.fill", "list-add-symbolic", "\u2295"},
};

// Qt looks for themes only where the platform plugin says (the offscreen one
// says nowhere), so the freedesktop folders are added here, once, before the
// first icon is asked for.
void useIconTheme() {
    static std::once_flag once;
    std::call_once(once, [] {
        QStringList paths = QIcon::themeSearchPaths();
        auto add = [&paths](const QString& path) {
            if (!path.isEmpty() && !paths.contains(path)) paths.append(path);
        };
        const char* dataHome = std::getenv("XDG_DATA_HOME");
        add(dataHome && *dataHome ? QString::fromLocal8Bit(dataHome) + "/icons" : QDir::homePath() + "/.local/share/icons");
        const char* dataDirs = std::getenv("XDG_DATA_DIRS");
        const QString dirs = dataDirs && *dataDirs ? QString::fromLocal8Bit(dataDirs) : "/usr/local/share:/usr/share";
        for (const QString& dir : dirs.split(':', Qt::SkipEmptyParts)) add(dir + "/icons");
        QIcon::setThemeSearchPaths(paths);
        QIcon::setThemeName(kTheme);
        QIcon::setFallbackThemeName(kFallbackTheme);
    });
}

QIcon themeIcon(const SystemSymbol& entry) {
    useIconTheme();
    return QIcon::fromTheme(QString::fromUtf8(entry.iconName.data(), static_cast<int>(entry.iconName.size())));
}

qreal screenScale() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->devicePixelRatio() : 1.0;
}

// Every painted pixel of `picture` in `colour`, its coverage kept.
QPixmap tinted(const QPixmap& picture, const QColor& colour) {
    QImage image = picture.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), colour);
    painter.end();
    QPixmap out = QPixmap::fromImage(image);
    out.setDevicePixelRatio(picture.devicePixelRatio());
    return out;
}

QPixmap characterPixmap(const QString& character, const QColor& colour, int pixels, qreal scale) {
    QPixmap out(QSize(pixels, pixels) * scale);
    out.setDevicePixelRatio(scale);
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QFont font = QApplication::font();
    font.setPixelSize(std::max(1, pixels * 4 / 5));
    painter.setFont(font);
    painter.setPen(colour);
    painter.drawText(QRect(0, 0, pixels, pixels), Qt::AlignCenter, character);
    painter.end();
    return out;
}

}  // namespace

const std::vector<SystemSymbol>& systemSymbols() { return kSymbols; }

const SystemSymbol* findSystemSymbol(std::string_view symbol) {
    for (const SystemSymbol& entry : kSymbols) {
        if (entry.symbol == symbol) return &entry;
    }
    return nullptr;
}

bool symbolHasThemeIcon(std::string_view symbol) {
    const SystemSymbol* entry = findSystemSymbol(symbol);
    return entry && !themeIcon(*entry).isNull();
}

QPixmap symbolPixmap(std::string_view symbol, const QColor& colour, int pixels) {
    pixels = std::max(1, pixels);
    const qreal scale = screenScale();
    const QString key = QString("mirelane-symbol:%1:%2:%3:%4")
                            .arg(QString::fromUtf8(symbol.data(), static_cast<int>(symbol.size())))
                            .arg(colour.rgba())
                            .arg(pixels)
                            .arg(scale);
    QPixmap out;
    if (QPixmapCache::find(key, &out)) return out;
    const SystemSymbol* entry = findSystemSymbol(symbol);
    const QIcon icon = entry ? themeIcon(*entry) : QIcon();
    if (!icon.isNull()) {
        out = tinted(icon.pixmap(QSize(pixels, pixels), scale), colour);
    }
    if (out.isNull()) {
        const QString character =
            entry ? QString::fromUtf8(entry->fallback.data(), static_cast<int>(entry->fallback.size())) : "?";
        out = characterPixmap(character, colour, pixels, scale);
    }
    QPixmapCache::insert(key, out);
    return out;
}

QIcon symbolIcon(std::string_view symbol, const QColor& colour, int pixels) {
    QIcon icon;
    const QPixmap picture = symbolPixmap(symbol, colour, pixels);
    icon.addPixmap(picture, QIcon::Normal);
    // Disabled buttons draw their symbol faded, as their text is.
    QColor faded = colour;
    faded.setAlphaF(colour.alphaF() * 0.4);
    icon.addPixmap(symbolPixmap(symbol, faded, pixels), QIcon::Disabled);
    return icon;
}

QPixmap appIconPixmap(int pixels) {
    pixels = std::max(16, pixels);
    QPixmap out(pixels, pixels);
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 88, 184));
    const qreal inset = pixels / 16.0;
    const QRectF ground(inset, inset, pixels - 2 * inset, pixels - 2 * inset);
    painter.drawRoundedRect(ground, ground.width() * 0.22, ground.height() * 0.22);
    const int side = pixels * 5 / 8;
    const QPixmap symbol = symbolPixmap("figure.and.child.holdinghands", Qt::white, side);
    painter.drawPixmap(QRect((pixels - side) / 2, (pixels - side) / 2, side, side), symbol);
    painter.end();
    return out;
}

QIcon appIcon() {
    QIcon icon;
    for (const int side : {16, 24, 32, 48, 64, 128, 256}) icon.addPixmap(appIconPixmap(side));
    return icon;
}

int symbolPixels(double points) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    const double dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
    return std::max(1, static_cast<int>(points * dpi / 72.0 + 0.5));
}

QLabel* symbolLabel(std::string_view symbol, const QColor& colour, double points, QWidget* parent) {
    auto* label = new QLabel(parent);
    showSymbol(label, symbol, colour, points);
    return label;
}

void showSymbol(QLabel* label, std::string_view symbol, const QColor& colour, double points) {
    label->setPixmap(symbolPixmap(symbol, colour, symbolPixels(points)));
    label->setProperty("symbol", QString::fromUtf8(symbol.data(), static_cast<int>(symbol.size())));
}

void setButtonSymbol(QAbstractButton* button, std::string_view symbol, const QColor& colour, double points) {
    const int pixels = symbolPixels(points);
    button->setIcon(symbolIcon(symbol, colour, pixels));
    button->setIconSize(QSize(pixels, pixels));
    button->setProperty("symbol", QString::fromUtf8(symbol.data(), static_cast<int>(symbol.size())));
}

QColor colourOf(std::string_view text) {
    QString written = QString::fromUtf8(text.data(), static_cast<int>(text.size())).trimmed();
    if (written.startsWith("color:")) written = written.mid(6).trimmed();
    if (written.endsWith(';')) written.chop(1);
    const bool functional = written.startsWith("rgb(") || written.startsWith("rgba(");
    if (functional && written.endsWith(')')) written = written.mid(written.indexOf('(') + 1).chopped(1);
    if (functional || written.count(',') >= 2) {
        const QStringList parts = written.split(',');
        if (parts.size() >= 3) {
            QColor colour(parts[0].trimmed().toInt(), parts[1].trimmed().toInt(), parts[2].trimmed().toInt());
            if (parts.size() >= 4) {
                const double alpha = parts[3].trimmed().toDouble();
                colour.setAlphaF(alpha > 1.0 ? alpha / 255.0 : alpha);
            }
            if (colour.isValid()) return colour;
        }
    } else if (QColor named = QColor::fromString(written); named.isValid()) {
        return named;
    }
    return QApplication::palette().color(QPalette::WindowText);
}

QFont styledFont(const QFont& base, TextStyle style) {
    QFont font = base;
    const double size = base.pointSizeF() > 0 ? base.pointSizeF() : 10;
    switch (style) {
    case TextStyle::caption: font.setPointSizeF(size - 1.5); break;
    case TextStyle::caption2: font.setPointSizeF(size - 2.5); break;
    case TextStyle::callout: font.setPointSizeF(size - 0.5); break;
    case TextStyle::body: break;
    case TextStyle::title2: font.setPointSizeF(size + 5); break;
    case TextStyle::title3: font.setPointSizeF(size + 3); break;
    }
    return font;
}

}  // namespace mirelane
