#include "Mirelane/app/MirelaneApp.h"

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUuid>

#include <fstream>

#include "Mirelane/core/AppLog.h"
#include "Mirelane/core/AppState.h"
#include "Mirelane/core/BundleInfo.h"
#include "Mirelane/core/MainExecutor.h"
#include "Mirelane/viewmodels/MenuModel.h"
#include "Mirelane/viewmodels/OpenURLHandler.h"
#include "Mirelane/viewmodels/RootViewModel.h"
#include "Mirelane/viewmodels/setupwizard/SetupWizardVM.h"
#include "Mirelane/viewmodels/mainwindow/MainWindowVM.h"
#include "Mirelane/views/mainwindow/QtDialogs.h"
#include "Mirelane/views/mainwindow/MainView.h"
#include "Mirelane/views/mainwindow/MainWindowParts.h"
#include "MirelanePlatform/HardwareInfo.h"
#include "Mirelane/views/StartingView.h"
#include "Mirelane/views/ViewText.h"
#include "Mirelane/views/setupwizard/SetupWizardView.h"
#include "MirelanePlatform/Workspace.h"
#include "MirelanePlatform/sim/SimServiceManager.h"

namespace mirelane {

namespace {

constexpr int kRefreshesAfterURL = 3;
constexpr std::chrono::milliseconds kRefreshSpacing{300};

std::string newTrigger() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString(); }

// The tray's image: a filled shield-like disc, drawn so no file is needed.
QIcon menuBarIcon() {
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(40, 110, 200));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(3, 3, 26, 26);
    painter.setBrush(Qt::white);
    painter.drawRect(14, 8, 4, 16);
    return QIcon(pixmap);
}

// Refreshes the status, sleeps 0.3 s, and again until `remaining` passes ran.
// The app's client lives for the whole run.
void refreshRepeatedly(DaemonClient* client, int remaining) {
    client->refreshStatus([client, remaining] {
        client->executor()->postAfter(kRefreshSpacing, [client, remaining] {
            if (remaining > 1) refreshRepeatedly(client, remaining - 1);
        });
    });
}

}  // namespace

struct MirelaneApp::Impl {
    AppState* state = nullptr;
    Workspace* workspace = nullptr;
    AppLog* log = nullptr;
    Options options;
    QMainWindow window;
    std::unique_ptr<QSystemTrayIcon> tray;
    std::unique_ptr<QMenu> trayMenu;
    std::optional<RootView> root;
    int snapshotCount = 0;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    std::unique_ptr<Dialogs> dialogs;
    QtClipboard clipboard;

    void addEntries(QMenu* menu, const std::vector<MenuEntry>& entries, MirelaneApp* app) {
        for (const MenuEntry& entry : entries) {
            if (entry.action == MenuAction::separator) {
                menu->addSeparator();
                continue;
            }
            QAction* action = menu->addAction(buttonText(entry.title));
            if (!entry.shortcut.empty()) action->setShortcut(QKeySequence(QString::fromStdString(entry.shortcut)));
            const MenuAction what = entry.action;
            QObject::connect(action, &QAction::triggered, &window, [app, what] { app->perform(what); });
        }
    }

    // Puts the content the fields call for in the window, or updates the one shown.
    void refresh(MirelaneApp* app) {
        const AppState::Fields f = state->fields();
        const RootView wanted = selectRoot(f.uninstallActive, f.isSetupComplete, f.daemonReachableAfterStartup);
        const bool changed = !root || needsFreshView(*root, wanted);
        if (changed) {
            root = wanted;
            QWidget* content = nullptr;
            switch (wanted) {
            case RootView::main: {
                MainWindowVM::Environment environment;
                environment.appState = state;
                environment.appLog = log;
                environment.workspace = workspace;
                if (HardwareInfo* hardware = options.hardware) {
                    environment.hostName = [hardware] { return hardware->localizedHostName().value_or(""); };
                }
                environment.hardware = options.hardware;
                environment.extensionManager = options.extensionManager;
                environment.appNames = options.appNames;
                environment.processes = options.processes;
                environment.services = options.services;
                environment.terminate = [] { QCoreApplication::quit(); };
                environment.details.dialogs = dialogs.get();
                environment.details.clipboard = &clipboard;
                environment.details.saveFile = saveTextAtomically;
                content = new MainView(std::make_unique<MainWindowVM>(std::move(environment)));
                break;
            }
            case RootView::wizard: {
                SetupWizardVM::Environment environment;
                environment.appState = state;
                environment.appLog = log;
                environment.hardware = options.hardware;
                environment.processes = options.processes;
                environment.workspace = workspace;
                environment.console = options.console;
                environment.extensionManager = options.extensionManager;
                // The share picker's window: the active one, else the first top-level one.
                environment.hasWindow = [] {
                    return QApplication::activeWindow() != nullptr || !QApplication::topLevelWidgets().isEmpty();
                };
                QMainWindow* w = &window;
                environment.activateApp = [w] {
                    w->raise();
                    w->activateWindow();
                };
                content = new SetupWizardView(std::make_unique<SetupWizardVM>(std::move(environment)));
                break;
            }
            case RootView::progress:
            case RootView::notResponding: {
                AppState* s = state;
                content = new StartingView(
                    [s](std::function<void()> done) { s->retryDaemonConnection(std::move(done)); },
                    options.services ? options.services->daemonRestartCommand()
                                     : SimServiceManager().daemonRestartCommand());
                break;
            }
            }
            window.setCentralWidget(content);  // deletes the previous content
        }
        if (auto* starting = dynamic_cast<StartingView*>(window.centralWidget())) {
            starting->setState(f.daemonReachableAfterStartup, f.daemonRetryAttempt);
        }
        if (tray) tray->setVisible(f.isSetupComplete);
        if (changed && !options.snapshotFolder.empty()) {
            // After the new content has been laid out and painted. A window
            // closed meanwhile, as quitting closes it, shows nothing new.
            std::weak_ptr<bool> weak = alive;
            QMainWindow* shown = &window;
            QTimer::singleShot(150, &window, [weak, app, shown] {
                if (weak.lock() && shown->isVisible()) app->snapshot();
            });
        }
    }
};

QSize MirelaneApp::openingSize(const QRect& available) {
    return QSize(kWidth, kHeight).boundedTo(QSize(available.width(), available.height() - kFrameAllowance));
}

MirelaneApp::MirelaneApp(AppState& state, Workspace& workspace, Options options) : impl_(std::make_unique<Impl>()) {
    impl_->state = &state;
    impl_->workspace = &workspace;
    impl_->log = options.appLog ? options.appLog : &AppLog::shared();
    impl_->options = std::move(options);
    // The sim answers the export's dialogs from its script; otherwise the desktop's.
    if (impl_->options.scriptedDialogs) {
        impl_->dialogs = std::make_unique<SimDialogs>();
    } else {
        impl_->dialogs = std::make_unique<QtDialogs>(&workspace, &impl_->window);
    }

    QMainWindow& window = impl_->window;
    window.setWindowTitle("");
    // Within the screen's available area: Next and the window's bottom stay reachable.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) window.resize(openingSize(screen->availableGeometry()));
    else window.resize(kWidth, kHeight);
    QMenu* appMenu = window.menuBar()->addMenu(kAppMenuTitle);
    impl_->addEntries(appMenu, appMenuEntries(), this);
    QMenu* helpMenu = window.menuBar()->addMenu(kHelpMenuTitle);
    impl_->addEntries(helpMenu, helpMenuEntries(), this);

    if (impl_->options.useTray && QSystemTrayIcon::isSystemTrayAvailable()) {
        impl_->tray = std::make_unique<QSystemTrayIcon>(menuBarIcon());
        impl_->tray->setToolTip("Mirelane");
        impl_->trayMenu = std::make_unique<QMenu>();
        impl_->addEntries(impl_->trayMenu.get(), trayMenuEntries(), this);
        impl_->tray->setContextMenu(impl_->trayMenu.get());
    } else {
        impl_->log->log("MirelaneApp: no system tray on this desktop; the menu-bar item is not shown");
    }

    std::weak_ptr<bool> weak = impl_->alive;
    // Observers run on the main executor, which is this thread.
    state.addObserver([weak, this](AppState::Field) {
        if (weak.lock()) impl_->refresh(this);
    });
    impl_->refresh(this);
}

MirelaneApp::~MirelaneApp() { *impl_->alive = false; }

QMainWindow& MirelaneApp::window() { return impl_->window; }
QWidget* MirelaneApp::rootWidget() const { return impl_->window.centralWidget(); }
RootView MirelaneApp::root() const { return *impl_->root; }

void MirelaneApp::show() { impl_->window.show(); }

void MirelaneApp::bringMainWindowToFront() {
    QMainWindow& window = impl_->window;
    if (window.isMinimized()) window.showNormal();
    window.show();
    window.raise();
    window.activateWindow();
}

void MirelaneApp::perform(MenuAction action) {
    using F = AppState::Field;
    switch (action) {
    case MenuAction::separator: return;
    case MenuAction::openMainWindow: bringMainWindowToFront(); return;
    case MenuAction::checkForUpdates:
        bringMainWindowToFront();
        impl_->state->update({F::menubarCheckUpdateTrigger},
                             [t = newTrigger()](AppState::Fields& f) { f.menubarCheckUpdateTrigger = t; });
        return;
    case MenuAction::uninstall:
        bringMainWindowToFront();
        impl_->state->update({F::menubarUninstallTrigger},
                             [t = newTrigger()](AppState::Fields& f) { f.menubarUninstallTrigger = t; });
        return;
    case MenuAction::about: {
        bringMainWindowToFront();
        const BundleInfo& bundle = BundleInfo::main();
        QMessageBox::about(&impl_->window, "About Mirelane",
                           QString::fromStdString("Mirelane " + bundle.shortVersion.value_or("") + " (" +
                                                  bundle.version.value_or("") + ")"));
        return;
    }
    case MenuAction::quit: QCoreApplication::quit(); return;
    case MenuAction::help:
        if (auto opened = impl_->workspace->openURL(kSupportURL); !opened) {
            impl_->log->log("MirelaneApp: cannot open the support page: " + opened.error());
        }
        return;
    }
}

void MirelaneApp::handleURL(const std::string& url) {
    const OpenURLDecision decision = decideOpenURL(url);
    for (const auto& line : decision.logLines) impl_->log->log(line);
    if (!decision.openProfilesAndRefresh) return;
    if (auto opened = impl_->workspace->openURL(kProfilesSettingsURL); !opened) {
        impl_->log->log("onOpenURL: " + opened.error());
    }
    // Three refreshes, 0.3 s apart, bring the daemon's state in at once.
    refreshRepeatedly(&impl_->state->daemonClient(), kRefreshesAfterURL);
}

void MirelaneApp::snapshot() {
    const auto& folder = impl_->options.snapshotFolder;
    if (folder.empty() || !impl_->root) return;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::string base = std::to_string(++impl_->snapshotCount) + "-" + std::string(rootViewName(*impl_->root));
    savePNG(&impl_->window, folder / (base + ".png"));
    std::ofstream texts(folder / (base + ".txt"));
    for (const auto& text : visibleTexts(&impl_->window)) texts << text << "\n";
}

}  // namespace mirelane
