#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

class QMainWindow;
class QRect;
class QSize;
class QSystemTrayIcon;
class QWidget;

namespace mirelane {

class AppState;
class AppLog;
class AppNames;
class AppProcesses;
class ConsoleSession;
class HardwareInfo;
class ServiceManager;
class SystemExtensionManager;
class Workspace;
enum class RootView;
enum class MenuAction;

// The app's scene: the main window (900 x 950 where the screen has room) whose content follows AppState
// (main view, starting view, setup wizard), its "Mirelane" and "Help" menus,
// the tray item while setup is complete, and the mirelane:// URL handler.
// Lives on the main thread.
class MirelaneApp {
public:
    struct Options {
        // Where each root-view change (and snapshot()) writes <n>-<view>.png
        // and .txt; empty: nowhere.
        std::filesystem::path snapshotFolder;
        // none: AppLog::shared().
        AppLog* appLog = nullptr;
        // Whether to offer a tray item when the desktop has a tray.
        bool useTray = true;
        // The computer's model and host name (the pairing step, the main
        // window's header); none: unknown.
        HardwareInfo* hardware = nullptr;
        // The running apps (the wizard quits System Settings through it);
        // none: nothing is quit.
        AppProcesses* processes = nullptr;
        // The service manager (the debug-disarm sheet reopens Chrome with it);
        // none: Chrome is not reopened.
        ServiceManager* services = nullptr;
        // The console session (the wizard's "Go to Login Screen"); none: nothing.
        ConsoleSession* console = nullptr;
        // The approval banners' states and Retry; none: no approval banner.
        SystemExtensionManager* extensionManager = nullptr;
        // Installed applications' names (the activity views); none: an app
        // is named by its identifier's last label.
        const AppNames* appNames = nullptr;
        // The save panel and alerts from the sim's script instead of the desktop.
        bool scriptedDialogs = false;
    };

    // The window's own size, and the room its frame (the title bar) takes
    // above the content on a desktop.
    static constexpr int kWidth = 900;
    static constexpr int kHeight = 950;
    static constexpr int kFrameAllowance = 40;
    // The size the window opens at on a screen whose available area (less
    // panels and docks) is `available`: its own, bounded so that it and its
    // frame fit.
    static QSize openingSize(const QRect& available);

    MirelaneApp(AppState& state, Workspace& workspace, Options options);
    ~MirelaneApp();
    MirelaneApp(const MirelaneApp&) = delete;
    MirelaneApp& operator=(const MirelaneApp&) = delete;

    QMainWindow& window();
    QWidget* rootWidget() const;
    RootView root() const;

    void show();
    void bringMainWindowToFront();
    void perform(MenuAction action);
    // One URL the system (or a duplicate copy) delivered.
    void handleURL(const std::string& url);
    // Writes the current root view's picture and texts to the snapshot folder.
    void snapshot();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace mirelane
