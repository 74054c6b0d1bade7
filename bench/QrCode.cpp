// What drawing a pairing code costs: the app's QR image of 100 bytes, 1 KB
// and 2,331 bytes (the largest code at level M), against QRcode_encodeData
// alone on the same bytes (the reference) in this binary. The ratio is what
// the image adds to the encoding; both must stay far below a 16 ms frame.

#include <benchmark/benchmark.h>
#include <qrencode.h>

#include <QByteArray>

#include <string>

#include "Mirelane/views/setupwizard/QRCodeView.h"

using namespace mirelane;

namespace {

QByteArray payload(std::size_t size) {
    std::string bytes;
    for (std::size_t i = 0; i < size; ++i) bytes += static_cast<char>('!' + (i * 7) % 90);
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

void BM_EncodeOnly(benchmark::State& state) {
    const QByteArray data = payload(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        QRcode* code = QRcode_encodeData(static_cast<int>(data.size()),
                                         reinterpret_cast<const unsigned char*>(data.constData()), 0, QR_ECLEVEL_M);
        if (!code) {
            state.SkipWithError("no code");
            return;
        }
        benchmark::DoNotOptimize(code->data);
        QRcode_free(code);
    }
}

void BM_EncodeAndRender(benchmark::State& state) {
    const QByteArray data = payload(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto image = QRCodeView::makeQRImage(data);
        if (!image) {
            state.SkipWithError("no image");
            return;
        }
        benchmark::DoNotOptimize(image->constBits());
    }
}

}  // namespace

BENCHMARK(BM_EncodeOnly)->Arg(100)->Arg(1024)->Arg(2331)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeAndRender)->Arg(100)->Arg(1024)->Arg(2331)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
