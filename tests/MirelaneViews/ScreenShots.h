#pragma once

// A screenshot under the build's screens folder, and the texts it shows.

#include <gtest/gtest.h>

#include <QApplication>

#include <filesystem>
#include <string>
#include <vector>

#include "Mirelane/views/ViewText.h"
#include "QtTestApp.h"

namespace mirelane::testing {

inline std::vector<std::string> saveScreenTexts(QWidget* widget, const std::string& name) {
    QApplication::processEvents();
    const auto file = screensFolder() / (name + ".png");
    std::filesystem::remove(file);
    EXPECT_TRUE(savePNG(widget, file));
    EXPECT_GT(std::filesystem::file_size(file), 1000u) << file;
    return visibleTexts(widget);
}

}  // namespace mirelane::testing
