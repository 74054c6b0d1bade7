// mirelane-qr <out.png>: renders its standard input, byte for byte, as the
// app's QR code image. When no code can be made it writes nothing and exits 1.

#include <QByteArray>
#include <QFile>
#include <QImage>

#include <cstdio>
#include <iostream>

#include "Mirelane/views/setupwizard/QRCodeView.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: mirelane-qr <out.png> < bytes\n";
        return 2;
    }
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly)) {
        std::cerr << "mirelane-qr: cannot read standard input\n";
        return 2;
    }
    const QByteArray data = in.readAll();
    const auto image = mirelane::QRCodeView::makeQRImage(data);
    if (!image) {
        std::cerr << "mirelane-qr: no QR code for " << data.size() << " bytes\n";
        return 1;
    }
    if (!image->save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::cerr << "mirelane-qr: cannot write " << argv[1] << "\n";
        return 2;
    }
    return 0;
}
