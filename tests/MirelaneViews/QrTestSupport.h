#pragma once

// Reading QR codes back with an independent decoder (zbarimg), byte exact.

#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>
#include <QWidget>

#include <filesystem>
#include <optional>
#include <string>

#include "MirelanePlatform/base/ProcessRunner.h"

namespace mirelane::testing {

inline bool haveZbarimg() {
    ProcessRequest request;
    request.argv = {"zbarimg", "--version"};
    const auto run = ProcessRunner::shared().run(request);
    return run && run->succeeded();
}

// The bytes of the one code in `png`, or none when zbarimg finds none. In
// binary mode zbarimg adds nothing to the code's bytes.
inline std::optional<std::string> decodeQR(const std::filesystem::path& png) {
    ProcessRequest request;
    request.argv = {"zbarimg", "--raw", "-q", "-Sbinary", png.string()};
    const auto run = ProcessRunner::shared().run(request);
    if (!run || !run->succeeded()) return std::nullopt;
    return run->standardOutput;
}

// The widget drawn at a device-pixel ratio of `ratio`, on white.
inline QImage grabAt(QWidget* widget, double ratio) {
    QPixmap pixmap(widget->size() * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::white);
    widget->render(&pixmap);
    return pixmap.toImage();
}

}  // namespace mirelane::testing
