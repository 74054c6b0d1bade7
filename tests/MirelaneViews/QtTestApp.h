#pragma once

// One QApplication for a test binary, on the offscreen platform unless the
// environment names another.

#include <QApplication>

#include <cstdlib>
#include <filesystem>

namespace mirelane::testing {

inline QApplication& qtApp() {
    static int argc = 1;
    static char name[] = "MirelaneViewTests";
    static char* argv[] = {name, nullptr};
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static auto* app = new QApplication(argc, argv);
    return *app;
}

// build/screens, where screenshot tests leave their pictures.
inline std::filesystem::path screensFolder() {
    std::filesystem::path folder = std::filesystem::path(MIRELANE_BINARY_DIR) / "screens";
    std::filesystem::create_directories(folder);
    return folder;
}

}  // namespace mirelane::testing
