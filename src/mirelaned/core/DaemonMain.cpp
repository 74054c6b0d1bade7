#include "mirelaned/core/DaemonMain.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <nlohmann/json.hpp>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "MirelanePlatform/base/BuildInfo.h"
#include "MirelanePlatform/base/Dispatch.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/DiagnosticTools.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessIdentity.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "MirelanePlatform/AccountAdmin.h"
#include "MirelanePlatform/AdminRights.h"
#include "MirelanePlatform/AppGroup.h"
#include "MirelanePlatform/AppNames.h"
#include "MirelanePlatform/BrowserPolicy.h"
#include "MirelanePlatform/ConsoleSession.h"
#include "MirelanePlatform/DiskEncryption.h"
#include "MirelanePlatform/DnsSettings.h"
#include "MirelanePlatform/NotifyCenter.h"
#include "MirelanePlatform/PackageVerifier.h"
#include "MirelanePlatform/PlatformSet.h"
#include "MirelanePlatform/ProfileStore.h"
#include "MirelanePlatform/ServiceManager.h"
#include "MirelanePlatform/SystemExtensions.h"
#include "MirelanePlatform/UserDirectory.h"
#include "MirelanePlatform/linux/ServiceReadiness.h"
#include "MirelaneSharedCore/FileLog.h"
#include "mirelaned/activity/EventAlertMonitor.h"
#include "mirelaned/activity/OpenTabsLoader.h"
#include "mirelaned/channel/ReportSender.h"
#include "mirelaned/core/ConsoleUser.h"
#include "mirelaned/core/DaemonCallbacks.h"
#include "mirelaned/core/DaemonFolders.h"
#include "mirelaned/core/DaemonHealth.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/LogID.h"
#include "mirelaned/core/OpLog.h"
#include "mirelaned/core/OpLogRollup.h"
#include "mirelaned/core/OpLogUploader.h"
#include "mirelaned/activity/DwellSampler.h"
#include "mirelaned/activity/TabControl.h"
#include "mirelaned/activity/HostCategorizer.h"
#include "mirelaned/serverlink/CommandDispatcher.h"
#include "mirelaned/serverlink/PingHealth.h"
#include "mirelaned/serverlink/PolicyClient.h"
#include "mirelaned/serverlink/ServerLink.h"
#include "mirelaned/screentime/BrowserSessionTracker.h"
#include "mirelaned/screentime/ProcessTracker.h"
#include "mirelaned/protections/EnrollmentWatch.h"
#include "mirelaned/protections/NetworkMonitor.h"
#include "mirelaned/protections/Uninstall.h"
#include "mirelaned/protections/ProfileInspector.h"
#include "mirelaned/protections/SysextVersions.h"
#include "mirelaned/protections/SystemProtections.h"
#include "mirelaned/protections/UpdateChecker.h"
#include "mirelaned/enforcement/BlocklistUpdater.h"
#include "mirelaned/http/AdminAuthorization.h"
#include "mirelaned/http/ChannelRoutes.h"
#include "mirelaned/http/DaemonHTTPServer.h"
#include "mirelaned/http/DiagnosticsRoutes.h"
#include "mirelaned/http/RouteTable.h"
#include "mirelaned/http/Routes.h"
#include "mirelaned/http/SetupRoute.h"
#include "mirelaned/http/StateRoutes.h"
#include "mirelaned/http/UpdateRoutes.h"

namespace mirelane {

namespace {

// The daemon's own file log, beside the filter's and the guard's in the
// system's log folder (mirelane-daemon.txt). Its lines are the daemon's: they
// are not posted back to its own operation log, as other programs' are. Used
// once the daemon's folders are known to be its own (nothing is written
// below a folder another user controls).
std::atomic<bool> daemonFileLogReady{false};
MLLog& daemonFileLog() {
    static MLLog* log = [] {
        const auto folder = Paths::systemLogs();
        (void)files::makeDirectories(folder, 0755);
        const std::string id = ProcessIdentity::bundleIdentifier();
        return new MLLog(folder / MLLog::systemLogFileName(id), std::filesystem::path(), id);
    }();
    return *log;
}

// The "main" log. Start-up and shutdown lines also go to standard error, so a
// daemon run in the foreground (scripts/run) says what it does; not when
// standard error is the journal, which has them from the system log. Each
// goes to the daemon's file log too.
class MainLog {
public:
    void info(const std::string& text) const {
        log_.info(text);
        if (daemonFileLogReady) daemonFileLog().log(text, "daemonMain()", "DaemonMain.cpp");
        if (mirror_) std::fprintf(stderr, "mirelaned: %s\n", text.c_str());
    }
    void error(const std::string& text) const {
        log_.error(text);
        if (daemonFileLogReady) daemonFileLog().log("error: " + text, "daemonMain()", "DaemonMain.cpp");
        if (mirror_) std::fprintf(stderr, "mirelaned: error: %s\n", text.c_str());
    }

private:
    SystemLogger log_{"local.mirelane.daemon", "main"};
    bool mirror_ = !SystemLog::standardErrorIsJournal();
};

// Ends the process at once. Nothing is torn down on the way out: the
// components' threads are still running, and the operation log's pending
// entries are already on disk.
[[noreturn]] void endProcess(int status) {
    if (daemonFileLogReady) daemonFileLog().flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

// Whether a daemon answers on the socket: a stale file left by a killed
// daemon refuses the connection, a live one accepts it.
bool socketIsServed(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = path.string();
    if (p.size() >= sizeof(addr.sun_path)) {
        ::close(fd);
        return false;
    }
    std::copy(p.begin(), p.end(), addr.sun_path);
    const bool served = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return served;
}

std::string serverBaseURL() {
    const char* env = std::getenv("MIRELANE_API_BASE");
    std::string url = env && *env ? env : std::string(kDefaultServerBaseURL);
    while (url.ends_with('/')) url.pop_back();
    return url;
}

// Everything start-up creates. One instance, never destroyed: every
// component, queue and timer lives until the process ends.
struct Daemon {
    // The platform facilities, chosen by MIRELANE_PLATFORM.
    PlatformSet platform;
    std::unique_ptr<SystemProtections> protections;
    std::filesystem::path socketPath;
    std::unique_ptr<DaemonHTTPServer> server;
    std::unique_ptr<AdminAuthorization> authorization;
    std::unique_ptr<RouteTable> routes;
    std::unique_ptr<DaemonState> state;
    std::shared_ptr<ProcessTracker> processTracker;
    std::unique_ptr<ReportSender> reportSender;
    std::unique_ptr<HostCategorizer> hostCategorizer;
    std::unique_ptr<EventAlertMonitor> eventAlertMonitor;
    std::unique_ptr<SysextVersions> sysextVersions;
    std::unique_ptr<UpdateChecker> updateChecker;
    std::unique_ptr<BlocklistUpdater> blocklistUpdater;
    std::unique_ptr<PolicyClient> policyClient;
    std::unique_ptr<CommandDispatcher> commandDispatcher;
    std::unique_ptr<ServerLink> serverLink;
    std::unique_ptr<ProfileInspector> profileInspector;
    std::unique_ptr<UninstallTeardown> uninstall;
    std::unique_ptr<EnrollmentWatch> enrollmentWatch;
    std::unique_ptr<DaemonCallbacks> callbacks;
    std::shared_ptr<BrowserSessionTracker> browserSessionTracker;
    std::unique_ptr<TabControl> tabControl;
    std::shared_ptr<DwellSampler> dwellSampler;
    std::unique_ptr<NetworkMonitor> networkMonitor;
    std::vector<std::unique_ptr<SerialQueue>> timerQueues;
    std::vector<std::shared_ptr<Timer>> timers;
    std::unique_ptr<SerialQueue> consoleUserQueue;
    std::unique_ptr<ConsoleSession::Watch> consoleWatch;
    std::unique_ptr<OpLogRollup> rollup;
    std::unique_ptr<OpLogUploader> uploader;

    void startTimer(const DaemonTimerSpec& entry, std::function<void()> handler) {
        auto queue = std::make_unique<SerialQueue>("local.mirelane.daemon." + std::string(entry.name));
        timers.push_back(Timer::every(*queue, entry.firstFire, entry.period, std::move(handler)));
        timerQueues.push_back(std::move(queue));
    }
};

const DaemonTimerSpec& timerSpec(std::string_view name) {
    for (const auto& entry : kDaemonTimers)
        if (entry.name == name) return entry;
    std::abort();
}

}  // namespace

int daemonMain() {
    // Whatever umask the daemon was started under, what it creates is never
    // writable by others (the modes that matter are also set explicitly).
    ::umask(022);

    // 1. The "main" log.
    const MainLog log;
    const std::string pid = std::to_string(::getpid());
    auto* daemon = new Daemon();  // lives until the process ends
    const auto platformKind = platformKindFromSetting();
    if (!platformKind) {
        log.error(platformKind.error());
        endProcess(1);
    }
    daemon->platform = PlatformSet::build(*platformKind, ProcessRunner::shared());
    PlatformSet& platform = daemon->platform;
    daemon->protections = std::make_unique<SystemProtections>(
        Clock::system(), SystemProtections::Facilities{.accounts = platform.accounts.get(),
                                                      .dns = platform.dns.get(),
                                                      .browser = platform.browserPolicy.get(),
                                                      .disk = platform.diskEncryption.get(),
                                                      .extensions = platform.systemExtensions.get(),
                                                      .notifyCenter = platform.notifyCenter.get(),
                                                      .opLog = &OpLog::shared(),
                                                      .profiles = platform.profileStore.get()});
    SystemProtections& protections = *daemon->protections;
    daemon->socketPath = Paths::daemonSocket();
    const std::filesystem::path runDir = Paths::runDir();

    // 2. SIGTERM, handled on the main loop. From here on the signal no longer
    // ends the process by default: it waits for the loop.
    boost::asio::io_context mainQueue(1);
    boost::asio::signal_set sigterm(mainQueue, SIGTERM);
    sigterm.async_wait([&log, daemon](const boost::system::error_code& ec, int) {
        if (ec) return;
        log.info("received SIGTERM — shutting down");
        std::error_code ignored;
        std::filesystem::remove(daemon->socketPath, ignored);
        endProcess(0);
    });

    // 4. The run folder.
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(runDir, ec))) {
        if (auto made = files::makeDirectories(runDir, 0755); !made) {
            log.error("failed to create " + runDir.string() + ": " + made.error().message());
            endProcess(1);
        }
        log.info("created " + runDir.string());
    }

    // The daemon's folders are its own before anything in them is used: a
    // folder left open to others (made under umask 000, say) is taken back,
    // and what other users put there is set aside, so no one else's file
    // stands in for the policy, the state or the socket's folder.
    if (auto secured = secureDaemonFolders(toUnixSecondsFloor(Clock::system().now()),
                                           [&log](const std::string& text) { log.info(text); });
        !secured) {
        log.error("refusing to start: " + secured.error());
        endProcess(1);
    }

    // 3. The operation log's first line, once its folder is known to be the
    // daemon's own: nothing is written below a folder another user controls.
    // So too the file log's.
    diagLog("init: process entered main pid=" + pid);
    daemonFileLogReady = true;
    log.info("mirelaned starting (pid " + pid + ")");

    // 5. A stale socket file left by a killed daemon is removed; a socket that
    // another daemon still serves is left alone, so that daemon keeps it and
    // this one fails to bind below.
    const bool alreadyServed = socketIsServed(daemon->socketPath);
    if (!alreadyServed) std::filesystem::remove(daemon->socketPath, ec);

    // 6. The server, bound with no routes yet. It accepts once start-up is
    // done (routes in, the state's callbacks installed, the policy files
    // written): until then clients wait in the backlog rather than get a 404
    // or a half-started daemon.
    daemon->server = std::make_unique<DaemonHTTPServer>();
    if (auto listening = daemon->server->bind(daemon->socketPath); !listening) {
        std::string text = "failed to start daemon HTTP server: " + listening.error().message();
        if (alreadyServed) text += " (another mirelaned is already serving " + daemon->socketPath.string() + ")";
        log.error(text);
        endProcess(1);
    }

    // 7.
    std::filesystem::permissions(daemon->socketPath, std::filesystem::perms(0666), ec);
    (void)files::setModeAndOwner(runDir, 0755, std::nullopt, std::nullopt);
    log.info("daemon HTTP server listening on " + daemon->socketPath.string());
    diagLog("init: socket bound at " + daemon->socketPath.string() +
            " — server listening (accepting once start-up is done)");

    // 8. The state. Temporary files of writes a crash cut short are cleared
    // first (a minute old: no write of this process is under way yet).
    for (const auto& folder : {Paths::appSupport(), Paths::appSupport() / "blocklists", Paths::dbDir()}) {
        const auto removed = files::removeStaleTemporaryFiles(folder, std::chrono::minutes(1), Clock::system().now());
        if (removed > 0) log.info("removed " + std::to_string(removed) + " stale temporary files in " + folder.string());
    }
    // Tab control: the parents' tab closing, the close-on-block pass, the
    // browsers' live tabs and auto-close.
    daemon->tabControl = std::make_unique<TabControl>(TabControl::Dependencies{
        .browsers = *platform.browserControl,
        .console = *platform.console,
        .mdmEnrolled = [daemon] { return daemon->protections->mdmEnrollmentStatus().enrolled; },
        .loadDetailed = {},
        .appendEvent = {},
        .diagLog = {},
        .now = {},
        .tasks = nullptr});
    daemon->state = std::make_unique<DaemonState>(
        DaemonState::Environment{.systemProtections = &protections,
                                 .notifyCenter = platform.notifyCenter.get(),
                                 .appGroup = platform.appGroup.get(),
                                 .appProcesses = platform.processes.get(),
                                 .tabCloser = std::make_shared<TabControlCloser>(*daemon->tabControl),
                                 .loadDetailedTabs = [] { return OpenTabsLoader::loadDetailed(); },
                                 .console = platform.console.get(),
                                 .users = platform.users.get(),
                                 .hardware = platform.hardware.get(),
                                 .serviceManager = platform.services.get()});
    DaemonState& state = *daemon->state;
    DaemonState::setProcessWide(&state);
    const SystemLogger stateLogger("local.mirelane.daemon", "state");
    const std::optional<LogID> logID = LogID::loadOrCreate(stateLogger);
    state.update([&](DaemonState::Fields& f) { f.logID = logID; });

    // 9. The process tracker, accruing to the tracked console user.
    daemon->processTracker = std::make_shared<ProcessTracker>(
        ProcessTracker::Dependencies{.console = *platform.console, .clock = Clock::system(), .opLog = OpLog::shared()});
    state.update([&](DaemonState::Fields& f) { f.processTracker = daemon->processTracker; });
    daemon->processTracker->accrualUser = [daemon] { return daemon->state->trackedConsoleUser(); };

    // 10.-11.
    const std::string baseURL = serverBaseURL();
    daemon->reportSender = std::make_unique<ReportSender>(
        state, baseURL,
        ReportSender::Options{
            .appNames = platform.appNames.get(),
            .mdmEnrolled = [daemon] { return daemon->protections->mdmEnrollmentStatus().enrolled; },
            .liveOpenTabHosts = [daemon] { return daemon->tabControl->liveOpenTabHosts(); }});
    daemon->processTracker->start(std::chrono::seconds(30));

    // 12. Host categorizer, event alerts and their de-duplication.
    daemon->hostCategorizer = std::make_unique<HostCategorizer>(
        state, *daemon->reportSender,
        HostCategorizer::Options{.mdmEnrolled = [daemon] { return daemon->protections->mdmEnrollmentStatus().enrolled; }});
    daemon->hostCategorizer->start();
    // The pulled rules are reconciled on the main loop.
    daemon->policyClient = std::make_unique<PolicyClient>(
        state, PolicyClient::Options{.baseURL = serverBaseURL(),
                                     .runOnMain = [&mainQueue](std::function<void()> work) {
                                         boost::asio::post(mainQueue, std::move(work));
                                     },
                                     .ruleAcks = daemon->reportSender.get()});
    daemon->callbacks = std::make_unique<DaemonCallbacks>(DaemonCallbacks::Dependencies{
        .state = state,
        .reportSender = *daemon->reportSender,
        .hostCategorizer = *daemon->hostCategorizer,
        .policyClient = *daemon->policyClient,
        .protectionsReady = [daemon] { return daemon->protections->readiness().ready; },
        .uploadSummaryCache = [daemon] { daemon->reportSender->uploadSummaryCache(); },
        .sendScreenTimeStatus =
            [daemon](const ScreenTimeStatusReport& report, std::int64_t ttl) {
                daemon->reportSender->sendScreenTimeStatus(report, ttl);
            },
        .ruleAcks = daemon->reportSender.get(),
    });
    DaemonCallbacks& callbacks = *daemon->callbacks;
    daemon->eventAlertMonitor = std::make_unique<EventAlertMonitor>();
    daemon->eventAlertMonitor->onBlockEvent = [&callbacks](const MirelaneEvent& e) { callbacks.handleBlockEvent(e); };
    daemon->eventAlertMonitor->start(std::chrono::seconds(5));

    // 13. Update checker (with the tracking of the running extensions'
    // versions it compares), blocklist updater, routes.
    daemon->sysextVersions = std::make_unique<SysextVersions>(SysextVersions::Dependencies{
        .extensions = *platform.systemExtensions, .probe = protections.sysextProbe(), .opLog = &OpLog::shared()});
    SysextVersions::setProcessWide(daemon->sysextVersions.get());
    const std::string manifestURL = UpdateChecker::manifestURLFromSetting();
    if (!UpdateChecker::isAllowedURL(manifestURL))
        log.error("MIRELANE_MANIFEST_URL must be https (or http to a loopback host): update checks will fail");
    daemon->updateChecker = std::make_unique<UpdateChecker>(
        state, UpdateChecker::Options{.manifestURL = manifestURL,
                                      .versions = daemon->sysextVersions.get(),
                                      .reportSender = daemon->reportSender.get(),
                                      .opLog = &OpLog::shared(),
                                      .verifier = platform.packageVerifier.get(),
                                      .services = platform.services.get(),
                                      .enrollment = [&protections] { return protections.mdmEnrollmentStatus().enrolled; },
                                      .hardware = platform.hardware.get()});
    // The blocklists come from the product's server whatever MIRELANE_API_BASE
    // says; only a sandbox may point them at a stand-in.
    daemon->blocklistUpdater = std::make_unique<BlocklistUpdater>(
        BlocklistUpdater::Options{.serverBaseURL = BlocklistUpdater::baseURLForDaemon(kDefaultServerBaseURL),
                                  .state = &state,
                                  .notifyCenter = platform.notifyCenter.get()});
    // Administrators always find room for a challenge, whatever other users ask for.
    daemon->authorization = std::make_unique<AdminAuthorization>(
        Clock::system(), [users = platform.users.get(), &protections](uid_t uid) {
            const auto account = users ? users->byUid(uid) : std::nullopt;
            return account && protections.isAdmin(account->name);
        });
    daemon->routes = std::make_unique<RouteTable>(
        *daemon->server, *daemon->authorization,
        [&state] { return state.read([](const DaemonState::Fields& f) { return f.isSetupComplete; }); });
    registerRoutes(*daemon->routes,
                   RouteServices{*platform.adminRights, OpLog::shared(), platform.codeSigning.get(),
                                 platform.notifyCenter.get()});
    registerStateRoutes(*daemon->routes,
                        StateRouteServices{state, OpLog::shared(), protections.eventsPath()});
    registerChannelRoutes(*daemon->routes,
                          ChannelRouteServices{.state = state,
                                               .reportSender = *daemon->reportSender,
                                               .blocklistUpdater = *daemon->blocklistUpdater,
                                               .loadOpenTabs = [] { return OpenTabsLoader::load(); },
                                               .isNoiseHost = &HostCategorizer::isNoiseHost,
                                               // Kept in the state: the link may not run yet, and
                                               // a restart must not close the window.
                                               .onPairingCodeShown = [&state] { state.notePairingCodeShown(); }});
    daemon->profileInspector =
        std::make_unique<ProfileInspector>(*platform.profileStore, OpLog::shared(), Clock::system());
    daemon->uninstall = std::make_unique<UninstallTeardown>(UninstallTeardown::Dependencies{
        .state = state,
        .opLog = OpLog::shared(),
        .protections = protections,
        .processes = *platform.processes,
        .services = *platform.services,
        .clock = Clock::system(),
        .inspector = daemon->profileInspector.get(),
        .sleep = {},
        // The uploader is made further down, before any teardown can run.
        .drainOpLog = [daemon] { if (daemon->uploader) daemon->uploader->drainAndUpload(); },
        .runAfter = {}});
    UninstallTeardown& uninstall = *daemon->uninstall;
    registerSetupRoutes(*daemon->routes,
                        SetupRouteServices{.state = state,
                                           .protections = protections,
                                           .authorization = *daemon->authorization,
                                           .opLog = OpLog::shared(),
                                           .uninstall = [&uninstall](const std::optional<std::string>& app,
                                                                     const std::string& reason) {
                                               return uninstall.runUninstall(app, reason);
                                           }});
    registerUpdateRoutes(*daemon->routes, UpdateRouteServices{.state = state,
                                                              .checker = *daemon->updateChecker,
                                                              .verifier = *platform.packageVerifier});
    registerDiagnosticsRoutes(*daemon->routes, DiagnosticsRouteServices{.processRunner = ProcessRunner::shared(),
                                                                        .tools = DiagnosticTools::native(),
                                                                        .clock = Clock::system(),
                                                                        .profileInspector = *daemon->profileInspector,
                                                                        .systemProtections = protections,
                                                                        .opLog = OpLog::shared()});
    diagLog("init: HTTP routes registered — /status and friends are reachable once start-up is done");

    // 14. The server link (started below once a device key is known), the
    // parent commands it hands over, and the state's callbacks.
    ReportSender& reportSender = *daemon->reportSender;
    daemon->commandDispatcher = std::make_unique<CommandDispatcher>(CommandDispatcher::Dependencies{
        .state = state,
        .readiness = [daemon] { return daemon->protections->readiness(); },
        .mdmEnrolled = [daemon] { return daemon->protections->mdmEnrollmentStatus().enrolled.value_or(false); },
        .sendRuleAck =
            [&reportSender](const CommandDispatcher::RuleAck& ack) {
                reportSender.sendRuleAck(ack.toolId, ack.tool, ack.status, ack.summary, ack.target, ack.requestedBy);
            },
        .runReportRequest =
            [&reportSender](const MLCommand::GetReportPayload& payload, const std::optional<std::string>& by) {
                runReportRequest(reportSender, payload, by);
            },
        .runListApps =
            [&reportSender](const std::optional<std::string>& filter, const std::optional<std::string>& by) {
                reportSender.sendAppList(filter, by);
            },
        .closeTab =
            [daemon](const std::string& host, const std::optional<std::string>& browser,
                     const std::optional<std::string>& by, const std::optional<std::string>& id) {
                daemon->tabControl->closeTab(host, browser, by, id, daemon->reportSender.get());
            },
        .uploadSummaryCache = [&reportSender] { reportSender.uploadSummaryCache(); },
    });
    daemon->serverLink = std::make_unique<ServerLink>(ServerLink::Dependencies{
        .state = state,
        .reportSender = reportSender,
        .policyClient = *daemon->policyClient,
        .dispatcher = daemon->commandDispatcher.get(),
        // The check runs on a thread of its own, and joins one already running:
        // a slow manifest host never holds the shared pool.
        .checkForUpdates = [daemon] { if (daemon->updateChecker) (void)daemon->updateChecker->startCheck(); },
        .pingHealthSnapshot =
            [daemon, &state] {
                return buildStatusDictionary(PingHealthSources{.state = &state,
                                                               .protections = daemon->protections.get(),
                                                               .hardware = daemon->platform.hardware.get()});
            },
        .apiBaseURL = baseURL,
    });
    state.update([&](DaemonState::Fields& f) {
        f.onKeyExported = [daemon] { daemon->serverLink->handleKeyExported(); };
        f.onSetupCompleted = [daemon] { daemon->serverLink->handleSetupCompleted(); };
        f.onTimeLimitReached = [&callbacks](const std::string& app, std::int64_t used, std::int64_t limit) {
            callbacks.handleTimeLimitReached(app, used, limit);
        };
        f.onScreenTimeStatus = [&callbacks](const ScreenTimeStatusReport& report, std::int64_t ttl) {
            callbacks.handleScreenTimeStatus(report, ttl);
        };
    });

    // 15. Browser sessions.
    daemon->browserSessionTracker = std::make_shared<BrowserSessionTracker>(
        BrowserSessionTracker::Settings{}, state, [sender = daemon->reportSender.get()](std::int64_t sessionMinutes) {
            sender->sendOpenTabs(OpenTabsReport::Trigger::longSession, sessionMinutes, std::nullopt);
        });
    daemon->browserSessionTracker->start();

    // 16. Dwell sampling.
    daemon->dwellSampler = std::make_shared<DwellSampler>(
        DwellSampler::Dependencies{.state = &state,
                                   .console = *platform.console,
                                   .browsers = *platform.browserControl,
                                   .categories = nullptr,
                                   .scheduleAutoClose =
                                       [daemon](const std::string& route) {
                                           daemon->tabControl->scheduleAutoClose(route);
                                       },
                                   .diagLog = {},
                                   .clock = nullptr,
                                   .dispatcher = nullptr},
        std::chrono::seconds(10));
    daemon->dwellSampler->onThreshold = [&callbacks](const std::string& host, std::int64_t minutes,
                                                     const std::optional<DwellSampler::HostCategory>& category,
                                                     const std::optional<std::string>& route) {
        callbacks.handleDwellThreshold(host, minutes, category, route);
    };
    state.update([&](DaemonState::Fields& f) { f.dwellSampler = daemon->dwellSampler; });
    daemon->dwellSampler->start();

    // 17. Summary-cache upload: once now, then timer A.
    callbacks.summaryUploadTick();
    daemon->startTimer(timerSpec("summaryUploadTimer"), [&callbacks] { callbacks.summaryUploadTick(); });

    // 18. The policy files, and, once set up, the browser's managed
    // preferences put back when someone changed them.
    state.syncPolicyToDisk();
    if (state.read([](const DaemonState::Fields& f) { return f.isSetupComplete; })) {
        const std::string payload = SystemProtections::chromeManagedPrefsPayload({});
        if (!protections.chromeManagedPrefsMatch(payload)) {
            log.info("chrome managed-prefs drift detected on startup; reinstalling");
            if (auto written = protections.writeChromeManagedPrefs(payload); !written)
                log.error("chrome managed-prefs reconcile failed: " + written.error().text);
        }
    }

    // 19.-22.
    state.startTimeLimitTimer();
    daemon->networkMonitor = std::make_unique<NetworkMonitor>(state, *platform.networkRoutes, OpLog::shared());
    daemon->networkMonitor->onVPNDetected = [&callbacks](const std::string& owner) { callbacks.handleVPNDetected(owner); };
    daemon->networkMonitor->onDNSTampered = [&callbacks](const std::vector<std::string>& services) {
        callbacks.handleDNSTampered(services);
    };
    daemon->networkMonitor->start();
    daemon->blocklistUpdater->start(6);
    // The update check: once now, then every 21,600 s.
    UpdateChecker& updateChecker = *daemon->updateChecker;
    updateChecker.start(std::chrono::seconds(21'600));

    // 23. Challenge files: swept now and then every minute.
    AdminAuthorization& authorization = *daemon->authorization;
    authorization.sweepChallengeFiles();
    daemon->startTimer(timerSpec("challengeSweepTimer"), [&authorization] { authorization.sweepChallengeFiles(); });

    // 24.-27.
    daemon->startTimer(timerSpec("policyPollTimer"), [&callbacks] { callbacks.policyPollTick(); });
    daemon->startTimer(timerSpec("protectionActivationTimer"), [&callbacks] { callbacks.protectionActivationWatchTick(); });
    daemon->enrollmentWatch = std::make_unique<EnrollmentWatch>(EnrollmentWatch::Dependencies{
        .state = state,
        .opLog = OpLog::shared(),
        .clock = Clock::system(),
        .protections = protections,
        .teardown = uninstall,
        .processes = *platform.processes,
        .services = *platform.services,
        .console = *platform.console,
        .inspector = daemon->profileInspector.get(),
        .buildNumber = build::kBuildNumber});
    EnrollmentWatch& enrollmentWatch = *daemon->enrollmentWatch;
    daemon->startTimer(timerSpec("appAutoOpenTimer"), [&enrollmentWatch] { enrollmentWatch.autoOpenAppTick(); });
    enrollmentWatch.resetProcessLifetime();
    daemon->startTimer(timerSpec("enrollmentWatchTimer"), [&enrollmentWatch] { enrollmentWatch.enrollmentWatchTick(); });

    // 28. Console-user watch: the console session's change notification,
    // handled on a serial queue of its own.
    daemon->consoleUserQueue = std::make_unique<SerialQueue>("local.mirelane.daemon.consoleuser");
    daemon->consoleWatch = platform.console->watch([daemon] {
        daemon->consoleUserQueue->async([daemon] { daemon->state->evaluateScreenTime(); });
    });
    if (!daemon->consoleWatch)
        diagLog("screen-time: console-user watch failed — console-user watch inactive, relying on 60s timer only");

    // 29. The operation-log rollup.
    daemon->rollup = std::make_unique<OpLogRollup>(
        OpLog::shared(),
        [&state] {
            return state.read([](const DaemonState::Fields& f) {
                return OpLogRollup::Flags{f.competitionMode, f.filterDebugDisarmed, f.esDebugDisarmed,
                                          f.dnsDebugDisarmed, f.chromePrefsDebugDisarmed};
            });
        },
        DaemonHealth::shared());
    daemon->rollup->start(60);

    // 30. The operation-log uploader.
    daemon->uploader = std::make_unique<OpLogUploader>(
        OpLog::shared(), [&state] { return state.read([](const DaemonState::Fields& f) { return f.logID; }); },
        baseURL);
    daemon->uploader->start();

    // 31. The server link, once the device key is known.
    if (const auto key = state.read([](const DaemonState::Fields& f) { return f.keyPair; }))
        daemon->serverLink->startWebSocket(*key);
    else
        log.info("no device key — WebSocket deferred until app exports key");

    // 32. The protections refresh: now, then every 30 s.
    protections.startRefreshing(std::chrono::seconds(30));
    // 33. The running extensions' functional versions: now, then every 30 s.
    daemon->sysextVersions->startFunctionalVersionRefresh(std::chrono::seconds(30));

    // 34.
    daemon->server->startAccepting();
    // Its unit's dependents (the filter, the guard) start from here on.
    notifyServiceReady();
    log.info("mirelaned started (pid " + pid + ")");
    diagLog(std::string("mirelaned started: v") + build::kVersion + " (" + build::kBuildNumber +
            ") commit=" + build::kSourceRevision + " buildTime=" + build::kBuildTime + " pid=" + pid);

    // 35. The main loop: only SIGTERM runs here.
    auto guard = boost::asio::make_work_guard(mainQueue);
    mainQueue.run();
    endProcess(0);
}

}  // namespace mirelane
