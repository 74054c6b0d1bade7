#include "Mirelane/views/setupwizard/QRCodeView.h"

#include <qrencode.h>

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "Mirelane/views/SystemSymbols.h"
#include "Mirelane/views/setupwizard/WizardSteps.h"

namespace mirelane {

QRCodeView::QRCodeView(QByteArray data, QWidget* parent)
    : QWidget(parent), data_(std::move(data)), image_(makeQRImage(data_)) {
    setObjectName("QRCodeView");
}

std::optional<QImage> QRCodeView::makeQRImage(const QByteArray& data) {
    // The encoder itself refuses an empty message and one too long for any
    // version at level M.
    if (data.isEmpty() || static_cast<std::size_t>(data.size()) > kMaxBytes) return std::nullopt;
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(data.size()), reinterpret_cast<const unsigned char*>(data.constData()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    if (!code || code->width <= 0) return std::nullopt;

    const int modules = code->width + 2 * kQuietZoneModules;
    const int side = modules * kPixelsPerModule;
    QImage image(side, side, QImage::Format_Grayscale8);
    if (image.isNull()) return std::nullopt;
    image.fill(255);
    // One scan line per row of modules, copied down the module's height.
    for (int y = 0; y < code->width; ++y) {
        const int top = (y + kQuietZoneModules) * kPixelsPerModule;
        uchar* line = image.scanLine(top);
        const unsigned char* row = code->data + static_cast<std::ptrdiff_t>(y) * code->width;
        for (int x = 0; x < code->width; ++x) {
            // Bit 0 of each module's byte is its colour: 1 dark.
            if (row[x] & 1) std::memset(line + (x + kQuietZoneModules) * kPixelsPerModule, 0, kPixelsPerModule);
        }
        for (int k = 1; k < kPixelsPerModule; ++k) std::memcpy(image.scanLine(top + k), line, side);
    }
    return image;
}

int QRCodeView::readableSide(int side, qreal devicePixelRatio) const {
    if (!image_) return side;
    const int modules = image_->width() / kPixelsPerModule;
    const qreal ratio = devicePixelRatio > 0 ? devicePixelRatio : 1;
    return std::max(side, static_cast<int>(std::ceil(modules * kMinScreenPixelsPerModule / ratio)));
}

void QRCodeView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (image_) {
        // Fitted: the largest square that the frame holds, centred.
        const int side = std::min(width(), height());
        const QRect target((width() - side) / 2, (height() - side) / 2, side, side);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
        // Whole screen pixels a module where the frame gives at least one,
        // so every module is drawn the same size.
        const qreal ratio = devicePixelRatioF();
        const int modules = image_->width() / kPixelsPerModule;
        const int perModule = static_cast<int>(side * ratio) / modules;
        if (perModule >= 1) {
            const qreal drawn = perModule * modules / ratio;
            const QRectF whole((width() - drawn) / 2, (height() - drawn) / 2, drawn, drawn);
            painter.drawImage(whole, *image_);
            return;
        }
        painter.drawImage(target, *image_);
        return;
    }
    // The placeholder symbol, as large as the frame allows.
    const int side = std::min({symbolPixels(kPlaceholderPointSize), width(), height()});
    const QPixmap symbol = symbolPixmap("qrcode", palette().color(QPalette::WindowText), std::max(side, 1));
    const QRect target((width() - side) / 2, (height() - side) / 2, side, side);
    painter.drawPixmap(target, symbol);
}

}  // namespace mirelane
