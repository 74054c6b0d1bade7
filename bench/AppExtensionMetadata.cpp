// What the approval monitor pays each time it reads an extension bundle's
// metadata: LocalExtensionMetadata::read of a bundle whose executable is
// 5 MB, its digest already kept (the file unchanged), against parsing the
// bundle's Info.plist alone (the reference) in this binary. The ratio shows
// that a cached read costs a small multiple of the parse, never the digest
// of 5 MB.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "Mirelane/core/BundleInfo.h"
#include "Mirelane/core/ExtensionProbes.h"

using namespace mirelane;

namespace {

struct Bundle {
    Bundle() {
        std::string t = (std::filesystem::temp_directory_path() / "mirelane-bench-XXXXXX").string();
        if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
        folder = t;
        path = folder / "local.mirelane.mac.Siftwall.systemextension";
        std::filesystem::create_directories(path / "Contents" / "MacOS");
        std::ofstream(path / "Contents" / "Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>CFBundleIdentifier</key><string>local.mirelane.mac.Siftwall</string>"
               "<key>CFBundleExecutable</key><string>Siftwall</string>"
               "<key>CFBundleShortVersionString</key><string>1.0.1</string>"
               "<key>CFBundleVersion</key><string>421</string>"
               "<key>MLFunctionalVersion</key><string>0123456789ab</string></dict></plist>\n";
        std::ofstream executable(path / "Contents" / "MacOS" / "Siftwall", std::ios::binary);
        const std::string block(1 << 20, '\x5a');
        for (int i = 0; i < 5; ++i) executable << block;
    }
    ~Bundle() { std::filesystem::remove_all(folder); }
    std::filesystem::path folder;
    std::filesystem::path path;
};

Bundle& bundle() {
    static Bundle b;
    return b;
}

void BM_ReadMetadataCached(benchmark::State& state) {
    const auto& path = bundle().path;
    if (!LocalExtensionMetadata::read(path).binarySHA256) {
        state.SkipWithError("no digest");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(LocalExtensionMetadata::read(path));
}
BENCHMARK(BM_ReadMetadataCached);

void BM_ParseInfoPlistAlone(benchmark::State& state) {
    const auto& path = bundle().path;
    for (auto _ : state) benchmark::DoNotOptimize(BundleInfo::read(path));
}
BENCHMARK(BM_ParseInfoPlistAlone);

}  // namespace

BENCHMARK_MAIN();
