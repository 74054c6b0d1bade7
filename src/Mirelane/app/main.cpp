// Mirelane: the parent's app. One copy per user; it seeds itself from the
// daemon's coordination file, waits for the daemon and then shows the setup
// wizard or the main window.
//
//   Mirelane [mirelane://...]
//
// MIRELANE_UI_SNAPSHOTS=<dir> writes <n>-<view>.png and .txt at each change of
// the window's content and on SIGUSR1.

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "Mirelane/viewmodels/PlatformWording.h"
#include "Mirelane/app/MirelaneApp.h"
#include "Mirelane/app/QtMainExecutor.h"
#include "Mirelane/app/SingleInstance.h"
#include "Mirelane/core/ContentFilterManager.h"
#include "Mirelane/core/AppLog.h"
#include "Mirelane/core/AppStartup.h"
#include "Mirelane/core/BundleInfo.h"
#include "Mirelane/core/DaemonClient.h"
#include "Mirelane/core/SystemExtensionManager.h"
#include "Mirelane/views/LockdownOverlayController.h"
#include "Mirelane/views/Palette.h"
#include "Mirelane/views/SystemSymbols.h"
#include "MirelanePlatform/PlatformSet.h"
#include "MirelanePlatform/Workspace.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelaneSharedCore/FileLog.h"

using namespace mirelane;

namespace {

// Signals reach the event loop through a pipe: the handler only writes the
// signal's number.
int gSignalPipe[2] = {-1, -1};

// Whether SIGTERM or SIGINT asked to quit; main thread only.
bool gQuitAsked = false;

void onSignal(int signal) {
    // It may interrupt any code, start-up's included: errno is left as found.
    const int savedErrno = errno;
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] auto written = ::write(gSignalPipe[1], &byte, 1);
    errno = savedErrno;
}

// Catches SIGTERM, SIGINT and SIGUSR1 before any start-up work, so that an
// early quit still takes the clean way out. Signals that whoever started us
// held blocked until now are taken here too.
void catchSignals() {
    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction action{};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigset_t ours;
    sigemptyset(&ours);
    for (const int signal : {SIGTERM, SIGINT, SIGUSR1}) {
        sigaction(signal, &action, nullptr);
        sigaddset(&ours, signal);
    }
    ::pthread_sigmask(SIG_UNBLOCK, &ours, nullptr);
}

// Takes the signals that came since the last call: a snapshot of `scene` for
// SIGUSR1 (none before the window exists), a quit for the others. Whether
// quitting was asked, now or before.
bool takeSignals(MirelaneApp* scene) {
    char byte = 0;
    while (gSignalPipe[0] >= 0 && ::read(gSignalPipe[0], &byte, 1) == 1) {
        if (byte == SIGUSR1) {
            if (scene) scene->snapshot();
        } else {
            AppLog::shared().log("MirelaneApp: quitting on signal " + std::to_string(int(byte)));
            gQuitAsked = true;
        }
    }
    return gQuitAsked;
}

// The app from its start to the end of its own clean-up: everything it
// created but `app` is gone when this returns.
int run(QApplication& app, int argc, char** argv) {
    std::vector<std::string> urls;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-') urls.emplace_back(argv[i]);
    }

    const auto kind = platformKindFromSetting();
    if (!kind) {
        std::cerr << kind.error() << "\n";
        return 2;
    }
    setWordingPlatform(*kind);
    // Kept for the whole process and never destroyed: the shared daemon
    // client uses its facilities until the very end, after run's locals.
    static PlatformSet* const kept = new PlatformSet(PlatformSet::build(*kind, ProcessRunner::shared()));
    PlatformSet& platform = *kept;
    auto executor = std::make_shared<QtMainExecutor>();

    DaemonClient::Environment clientEnvironment;
    clientEnvironment.executor = executor;
    clientEnvironment.adminPrompt = platform.adminPrompt.get();
    clientEnvironment.notifyCenter = platform.notifyCenter.get();
    DaemonClient::configureShared(std::move(clientEnvironment));
    SystemExtensionManager::Environment extensionsEnvironment;
    extensionsEnvironment.executor = executor;
    extensionsEnvironment.extensions = platform.systemExtensions.get();
    extensionsEnvironment.codeSigning = platform.codeSigning.get();
    SystemExtensionManager::configureShared(std::move(extensionsEnvironment));
    ContentFilterManager::Environment filterEnvironment;
    filterEnvironment.executor = executor;
    filterEnvironment.store = platform.filterConfig.get();
    filterEnvironment.enabledWhileFilterRuns = ContentFilterManager::enabledWhileFilterRuns(*kind);
    ContentFilterManager::configureShared(std::move(filterEnvironment));

    std::unique_ptr<MirelaneApp> scene;
    // While the loop runs it takes the signals as they come; before, start-up
    // looks for a quit between its steps.
    std::unique_ptr<QSocketNotifier> signalReader;
    if (gSignalPipe[0] >= 0) {
        signalReader = std::make_unique<QSocketNotifier>(gSignalPipe[0], QSocketNotifier::Read);
        QObject::connect(signalReader.get(), &QSocketNotifier::activated, &app, [&scene] {
            if (takeSignals(scene.get())) QCoreApplication::quit();
        });
    }
    // URLs a duplicate hands over before the window exists wait here.
    std::vector<std::string> pendingURLs;
    SingleInstance instance(BundleInfo::main().identifier.value_or("local.mirelane.mac"));

    AppStartupEnvironment startup;
    startup.otherInstance = [&] {
        return instance.claim(urls, [&scene, &pendingURLs](std::vector<std::string> received) {
            if (!scene) {
                pendingURLs.insert(pendingURLs.end(), received.begin(), received.end());
                return;
            }
            scene->bringMainWindowToFront();
            for (const auto& url : received) scene->handleURL(url);
        });
    };
    startup.bindLockdownOverlay = [](DaemonClient& client) { LockdownOverlayController::shared().bind(client); };
    if (takeSignals(nullptr)) return 0;  // nothing started yet, nothing to close
    std::unique_ptr<AppState> state = startAppState(std::move(startup));
    if (!state) return 0;  // a duplicate: the first copy has the URLs
    int status = 0;
    // A quit asked while the state started ends here; one asked while the
    // window was built, before the loop runs.
    if (!takeSignals(nullptr)) {
        MirelaneApp::Options options;
        options.hardware = platform.hardware.get();
        options.processes = platform.processes.get();
        options.console = platform.console.get();
        options.services = platform.services.get();
        options.extensionManager = &SystemExtensionManager::shared();
        options.appNames = platform.appNames.get();
        options.scriptedDialogs = *kind == PlatformKind::sim;
        if (const char* folder = std::getenv("MIRELANE_UI_SNAPSHOTS"); folder && *folder) {
            options.snapshotFolder = folder;
        }
        scene = std::make_unique<MirelaneApp>(*state, *platform.workspace, options);
        scene->show();
        for (const auto& url : urls) scene->handleURL(url);
        for (const auto& url : pendingURLs) scene->handleURL(url);
        pendingURLs.clear();
        if (!takeSignals(scene.get())) status = QApplication::exec();
    }
    // Its waits end with a cancellation and its workers are joined before the window goes.
    SystemExtensionManager::shared().shutdown();
    scene.reset();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    catchSignals();
    // Never destroyed in a plain build: see the end.
    auto* app = new QApplication(argc, argv);
    QApplication::setApplicationName("Mirelane");
    QApplication::setWindowIcon(appIcon());
    palette::applyReadableDisabledText(*app);
    const int status = run(*app, argc, argv);
    // What the app wrote is on disk by now (settings and its own log are
    // written through), once the shared log's queued lines are.
    MLLog::shared().flush();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer build tears everything down, for its leak check and for the
    // races a tear-down can show.
    delete app;
    return status;
#else
    // The rest of the tear-down, Qt's and the static objects', would only free
    // memory, close descriptors and end connections, which the process's end
    // does at once; a quit waiting for it is a slower quit.
    std::fflush(nullptr);
    ::_exit(status);
#endif
}
