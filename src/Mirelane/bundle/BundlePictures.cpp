// Draws the setup wizard's illustrations of System Settings into a folder:
// simple pictures of our own (a window, its sidebar, the row or dialog the
// parent looks for), each in a dark and a "-light" variant. Run at build time
// on the offscreen platform: mirelane-bundle-pictures <folder>.

#include <QColor>
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QString>

#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

namespace {

struct Scheme {
    QColor window, sidebar, text, secondary, row, accent, border;
};

const Scheme kDark{QColor(40, 40, 44), QColor(52, 52, 58), QColor(235, 235, 240), QColor(150, 150, 158),
                   QColor(62, 62, 68), QColor(10, 132, 255), QColor(80, 80, 88)};
const Scheme kLight{QColor(246, 246, 248), QColor(232, 232, 236), QColor(28, 28, 30), QColor(110, 110, 115),
                    QColor(255, 255, 255), QColor(0, 122, 255), QColor(210, 210, 215)};

void text(QPainter& p, const QRectF& r, const QString& s, const QColor& c, double size, bool bold = false,
          int flags = Qt::AlignLeft | Qt::AlignVCenter) {
    QFont f = p.font();
    f.setPointSizeF(size);
    f.setBold(bold);
    p.setFont(f);
    p.setPen(c);
    p.drawText(r, flags, s);
}

void roundRect(QPainter& p, const QRectF& r, double radius, const QColor& fill, const QColor& border = QColor()) {
    p.setPen(border.isValid() ? QPen(border, 1) : Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(r, radius, radius);
}

void toggle(QPainter& p, QPointF at, bool on, const Scheme& s) {
    roundRect(p, QRectF(at, QSizeF(38, 22)), 11, on ? QColor(52, 199, 89) : s.border);
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(at + QPointF(on ? 18 : 2, 2), QSizeF(18, 18)));
}

// A System Settings window: traffic lights, a sidebar with `selected`
// highlighted, the pane's title; `content` draws the pane from its top-left.
void settingsWindow(QPainter& p, const Scheme& s, const QSizeF& size, const QString& selected, const QString& title,
                    const std::function<void(QPainter&, QRectF)>& content) {
    p.setRenderHint(QPainter::Antialiasing);
    roundRect(p, QRectF(QPointF(0, 0), size), 12, s.window, s.border);
    const QRectF side(0, 0, 170, size.height());
    QPainterPath clip;
    clip.addRoundedRect(QRectF(QPointF(0, 0), size), 12, 12);
    p.save();
    p.setClipPath(clip);
    p.fillRect(side, s.sidebar);
    p.restore();
    const QColor lights[] = {QColor(255, 95, 87), QColor(254, 188, 46), QColor(40, 200, 64)};
    for (int i = 0; i < 3; ++i) {
        p.setPen(Qt::NoPen);
        p.setBrush(lights[i]);
        p.drawEllipse(QRectF(14 + i * 20, 14, 12, 12));
    }
    const QString items[] = {"Wi-Fi", "Network", "General", "Privacy & Security", "Users & Groups"};
    double y = 48;
    for (const QString& item : items) {
        const QRectF row(8, y, 154, 26);
        if (item == selected) roundRect(p, row, 6, s.accent);
        text(p, row.adjusted(10, 0, 0, 0), item, item == selected ? QColor(Qt::white) : s.text, 10);
        y += 30;
    }
    text(p, QRectF(190, 14, size.width() - 200, 28), title, s.text, 14, true);
    content(p, QRectF(190, 54, size.width() - 210, size.height() - 70));
}

void listRow(QPainter& p, const Scheme& s, const QRectF& r, const QString& label, const QString& detail,
             bool highlighted, std::optional<bool> toggled = std::nullopt) {
    roundRect(p, r, 8, s.row, highlighted ? s.accent : s.border);
    text(p, r.adjusted(14, 4, -60, -r.height() / 2), label, s.text, 10.5, highlighted);
    text(p, r.adjusted(14, r.height() / 2, -60, -4), detail, s.secondary, 9);
    if (toggled) toggle(p, QPointF(r.right() - 52, r.center().y() - 11), *toggled, s);
}

using Painter = std::function<void(QPainter&, const Scheme&)>;

struct Picture {
    const char* name;
    QSize size;
    Painter paint;
};

std::vector<Picture> pictures() {
    return {
        {"mdm-device-management", QSize(760, 420),
         [](QPainter& p, const Scheme& s) {
             settingsWindow(p, s, QSizeF(760, 420), "General", "Device Management", [&](QPainter& q, QRectF r) {
                 text(q, QRectF(r.left(), r.top(), r.width(), 20), "Downloaded", s.secondary, 10, true);
                 listRow(q, s, QRectF(r.left(), r.top() + 26, r.width(), 54), "Mirelane Family Safety",
                         "Device Management \u00B7 double-click to review", true);
             });
         }},
        {"mdm-enroll-dialog", QSize(560, 700),
         [](QPainter& p, const Scheme& s) {
             p.setRenderHint(QPainter::Antialiasing);
             roundRect(p, QRectF(0, 0, 560, 700), 14, s.window, s.border);
             text(p, QRectF(30, 30, 500, 30), "Mirelane Family Safety", s.text, 16, true, Qt::AlignCenter);
             text(p, QRectF(30, 64, 500, 24), "Device Management", s.secondary, 11, false, Qt::AlignCenter);
             double y = 120;
             for (const char* line : {"Description", "Signed", "Installed", "Settings"}) {
                 text(p, QRectF(40, y, 140, 24), line, s.secondary, 10);
                 roundRect(p, QRectF(190, y + 8, 300, 8), 4, s.row);
                 y += 44;
             }
             roundRect(p, QRectF(40, 560, 200, 36), 8, s.row, s.border);
             text(p, QRectF(40, 560, 200, 36), "Cancel", s.text, 11, false, Qt::AlignCenter);
             roundRect(p, QRectF(320, 560, 200, 36), 8, s.accent);
             text(p, QRectF(320, 560, 200, 36), "Enroll", QColor(Qt::white), 11, true, Qt::AlignCenter);
         }},
        {"extensions-categories", QSize(760, 420),
         [](QPainter& p, const Scheme& s) {
             settingsWindow(p, s, QSizeF(760, 420), "General", "Login Items & Extensions", [&](QPainter& q, QRectF r) {
                 text(q, QRectF(r.left(), r.top(), r.width(), 20), "Extensions", s.secondary, 10, true);
                 double y = r.top() + 26;
                 for (const char* name : {"Network Extensions", "Endpoint Security Extensions", "Quick Look"}) {
                     listRow(q, s, QRectF(r.left(), y, r.width(), 48), name, "Mirelane", y == r.top() + 26);
                     y += 56;
                 }
             });
         }},
        {"network-extension-toggle", QSize(760, 360),
         [](QPainter& p, const Scheme& s) {
             settingsWindow(p, s, QSizeF(760, 360), "General", "Network Extensions", [&](QPainter& q, QRectF r) {
                 listRow(q, s, QRectF(r.left(), r.top(), r.width(), 54), "Siftwall", "Mirelane web filter", true, true);
             });
         }},
        {"endpoint-security-extension-toggle", QSize(760, 360),
         [](QPainter& p, const Scheme& s) {
             settingsWindow(p, s, QSizeF(760, 360), "General", "Endpoint Security Extensions",
                            [&](QPainter& q, QRectF r) {
                                listRow(q, s, QRectF(r.left(), r.top(), r.width(), 54), "Execwarden",
                                        "Mirelane app launch guard", true, true);
                            });
         }},
        {"fda-toggle", QSize(760, 360),
         [](QPainter& p, const Scheme& s) {
             settingsWindow(p, s, QSizeF(760, 360), "Privacy & Security", "Full Disk Access",
                            [&](QPainter& q, QRectF r) {
                                listRow(q, s, QRectF(r.left(), r.top(), r.width(), 54), "Execwarden",
                                        "Mirelane app launch guard", true, true);
                                listRow(q, s, QRectF(r.left(), r.top() + 62, r.width(), 54), "Terminal", "", false,
                                        false);
                            });
         }},
    };
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    QGuiApplication app(argc, argv);
    const QString folder = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "cannot create %s\n", argv[1]);
        return 1;
    }
    for (const Picture& picture : pictures()) {
        for (const bool light : {false, true}) {
            QImage image(picture.size, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            {
                QPainter painter(&image);
                picture.paint(painter, light ? kLight : kDark);
            }
            const QString file = folder + "/" + picture.name + (light ? "-light" : "") + ".png";
            if (!image.save(file, "PNG")) {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
                return 1;
            }
        }
    }
    return 0;
}
