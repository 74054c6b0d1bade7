#pragma once

#include <QByteArray>
#include <QImage>
#include <QWidget>

#include <cstddef>
#include <optional>

namespace mirelane {

// Draws the given bytes as a QR code filling the frame it is given: the code
// at error-correction level M, fitted keeping its aspect ratio and drawn
// nearest-neighbour so the modules keep hard edges at any size. When no code
// can be made (no bytes, or more than a version-40 code holds at level M) it
// shows the "qrcode" symbol instead; the view itself never fails.
class QRCodeView final : public QWidget {
public:
    // Each module becomes this many pixels square in the image.
    static constexpr int kPixelsPerModule = 10;
    // Light modules around the code, which scanners need to find it.
    static constexpr int kQuietZoneModules = 4;
    // The most bytes a version-40 code holds at level M.
    static constexpr std::size_t kMaxBytes = 2331;
    static constexpr double kPlaceholderPointSize = 100;

    explicit QRCodeView(QByteArray data, QWidget* parent = nullptr);

    const QByteArray& data() const { return data_; }
    // Whether the "qrcode" symbol shows in place of a code.
    bool showsPlaceholder() const { return !image_.has_value(); }

    // The code of exactly these bytes (8-bit mode, nothing added) as a
    // black-on-white image, or none when no code can be made.
    static std::optional<QImage> makeQRImage(const QByteArray& data);

    // The fewest screen pixels a module gets where the code must be read off
    // a screen by a phone camera.
    static constexpr int kMinScreenPixelsPerModule = 4;
    // The side, in the widget's own units at `devicePixelRatio`, that gives
    // each module at least kMinScreenPixelsPerModule screen pixels, and at
    // least `side`; `side` itself when no code can be made.
    int readableSide(int side, qreal devicePixelRatio) const;

    QSize sizeHint() const override { return {200, 200}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QByteArray data_;
    std::optional<QImage> image_;
};

}  // namespace mirelane
