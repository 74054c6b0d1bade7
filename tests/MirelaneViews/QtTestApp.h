#pragma once

// One QApplication for a test binary, on the offscreen platform unless the
// environment names another.

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>

#include "Mirelane/app/QtMainExecutor.h"
#include "Mirelane/core/ContentFilterManager.h"
#include "Mirelane/views/Palette.h"
#include "MirelanePlatform/PlatformSet.h"
#include "MirelanePlatform/base/ProcessRunner.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace mirelane::testing {

inline QApplication& qtApp() {
    static int argc = 1;
    static char name[] = "MirelaneViewTests";
    static char* argv[] = {name, nullptr};
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static auto* app = [] {
        auto* made = new QApplication(argc, argv);
        palette::applyReadableDisabledText(*made);  // as the app does
        return made;
    }();
    // As in the app, the shared filter manager answers on the main thread:
    // the pages that use it update their state only there.
    static const bool filterOnMain = [] {
        static auto* platform = new PlatformSet(PlatformSet::build(PlatformKind::sim, ProcessRunner::shared()));
        ContentFilterManager::Environment environment;
        environment.executor = std::make_shared<QtMainExecutor>();
        environment.store = platform->filterConfig.get();
        return ContentFilterManager::configureShared(std::move(environment));
    }();
    (void)filterOnMain;
    return *app;
}

// Whether the texts hold this one, whole (a page's labels, a menu's titles).
// The visible message box of that object name, if one is up.
inline QMessageBox* shownMessageBox(const char* objectName) {
    for (QWidget* widget : QApplication::allWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box && box->objectName() == objectName && box->isVisible()) return box;
    }
    return nullptr;
}

// Presses the button of that text on the visible box of that name; false: none.
inline bool pressInMessageBox(const char* objectName, const QString& buttonText) {
    QMessageBox* box = shownMessageBox(objectName);
    if (!box) return false;
    for (QAbstractButton* button : box->buttons()) {
        if (button->text().remove('&') == buttonText) {
            button->click();
            return true;
        }
    }
    return false;
}

inline bool contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Runs the work queued for the main thread and deletes the widgets left to be
// deleted later.
inline void runQueuedWork() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Ends the app objects a view test owns, in the order given: the views
// first, then what they work over (the filter manager, the state, the
// client). Before each one ends, the work queued on the main thread runs
// while it, the ones after it and the fixture's log still exist; after the
// last, nothing of the test is left queued to run inside a later test of the
// same process.
template <class... Owned>
void endAppObjects(Owned&... owned) {
    ((runQueuedWork(), owned.reset()), ...);
    runQueuedWork();
}

// build/screens, where screenshot tests leave their pictures.
inline std::filesystem::path screensFolder() {
    std::filesystem::path folder = std::filesystem::path(MIRELANE_BINARY_DIR) / "screens";
    std::filesystem::create_directories(folder);
    return folder;
}

// Processes Qt events until `done` holds or `bound` has passed; whether it held.
template <class Predicate>
bool processUntil(Predicate done, std::chrono::milliseconds bound = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A whole JSON reply of a stand-in daemon, which then closes the connection.
inline std::string httpReply(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}
inline std::string httpReply(const std::string& body) { return httpReply("200 OK", body); }

}  // namespace mirelane::testing
