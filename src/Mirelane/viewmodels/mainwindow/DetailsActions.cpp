#include "Mirelane/viewmodels/mainwindow/DetailsActions.h"

#include <time.h>

#include <cstdio>

#include "Mirelane/core/AppLog.h"
#include "Mirelane/core/ContentFilterManager.h"
#include "Mirelane/core/DiagnosticBundle.h"
#include "Mirelane/core/Dialogs.h"
#include "Mirelane/core/ExtensionProbes.h"
#include "Mirelane/viewmodels/PlatformWording.h"
#include "Mirelane/viewmodels/mainwindow/MainWindowVM.h"
#include "MirelaneApple/policy/DomainBlocklist.h"
#include "MirelanePlatform/Workspace.h"
#include "MirelanePlatform/base/BuildInfo.h"
#include "MirelanePlatform/base/Files.h"

namespace mirelane {

namespace {

using F = AppState::Field;

bool isCancelled(const DaemonRequestError& error) {
    const DaemonClientError* client = error.clientError();
    const auto* http = client ? client->asHTTPError() : nullptr;
    return http && http->status == 401;
}

const char* boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

struct DetailsActions::Impl : std::enable_shared_from_this<Impl> {
    MainWindowVM* window = nullptr;
    DetailsEnvironment env;
    const Clock* clock = nullptr;
    bool lastBound = false;
    std::shared_ptr<MainExecutor::Scheduled> heartbeatTimer;

    AppState& app() const { return window->appState(); }
    AppLog& log() const { return window->environment().appLog ? *window->environment().appLog : AppLog::shared(); }
    std::shared_ptr<MainExecutor> executor() const { return app().daemonClient().executor(); }

    template <class Work>
    auto guarded(Work work) {
        std::weak_ptr<Impl> weak = shared_from_this();
        return [weak, work = std::move(work)](auto&&... args) {
            if (auto self = weak.lock()) work(*self, std::forward<decltype(args)>(args)...);
        };
    }

    bool heartbeatFresh() const {
        if (env.filterHeartbeatFresh) return env.filterHeartbeatFresh();
        return extensionprobes::isFilterHeartbeatFresh(true, *clock);
    }

    void onChange() {
        const bool bound = ProtectionsCard::filterConfirmedBound(window->extensionPublished());
        if (bound == lastBound) return;
        lastBound = bound;
        onBoundChange(bound);
    }

    void onBoundChange(bool bound) {
        if (!bound || !window->state().filterRecoverDenied) return;
        window->changeState([](MainWindowVM::State& s) { s.filterRecoverDenied = false; });
    }

    // Up to 24 checks, 500 ms apart, stopping at the first fresh heartbeat.
    void waitForHeartbeat(int checksDone) {
        if (checksDone < kHeartbeatChecks && !heartbeatFresh()) {
            heartbeatTimer = executor()->postAfter(
                kHeartbeatPause, guarded([checksDone](Impl& self) { self.waitForHeartbeat(checksDone + 1); }));
            return;
        }
        finishFilterRecovery(true);
    }

    void finishFilterRecovery(bool accepted) {
        window->changeState([accepted](MainWindowVM::State& s) {
            s.filterRecoverInProgress = false;
            s.filterRecoverDenied = !accepted;
        });
        if (accepted) {
            log().log(std::string("details: filter recovery — Allow accepted; bound=") + boolText(heartbeatFresh()));
        }
    }

    void finishExport(const std::filesystem::path& file, const std::string& text) {
        auto save = env.saveFile ? env.saveFile(file, text) : [&]() -> std::expected<void, std::string> {
            auto written = files::writeFileAtomically(file, text, 0644);
            if (!written) return std::unexpected(written.error().message());
            return {};
        }();
        if (!save) {
            log().log("exportDiagnosticLogs: cannot write " + file.string() + ": " + save.error());
            env.dialogs->runAlert({Dialogs::AlertStyle::warning, kSaveFailedMessage, saveFailedText(file), {"OK"}});
        } else {
            std::error_code ec;
            const auto size = std::filesystem::file_size(file, ec);
            const std::uint64_t kb = ec ? 0 : kilobytes(size);
            const auto choice = env.dialogs->runAlert(
                {Dialogs::AlertStyle::informational, kSavedMessage, savedText(file, kb), {phrase(Phrase::revealLogButton), "OK"}});
            if (choice == 0) {
                if (auto revealed = env.dialogs->revealFile(file); !revealed) {
                    log().log("exportDiagnosticLogs: cannot reveal " + file.string() + ": " + revealed.error());
                }
            }
        }
        window->changeState([](MainWindowVM::State& s) { s.isExportingLogs = false; });
    }
};

// ---- Pure ----

const std::vector<std::string>& DetailsActions::tabLabels() {
    static const std::vector<std::string> labels{"Events", "Web", "Screen Time", "Rules"};
    return labels;
}

int DetailsActions::shownTab(std::int64_t selectedTab) {
    return selectedTab >= 0 && selectedTab <= 2 ? static_cast<int>(selectedTab) : 3;
}

bool DetailsActions::privacyBarShown(std::int64_t selectedTab) { return selectedTab != 3; }

std::string DetailsActions::versionLine(std::string_view domain, std::string_view version, std::string_view build,
                                        std::string_view commit, std::string_view time) {
    std::string line(domain);
    line += " · v";
    line += version;
    line += " (";
    line += build;
    line += ") · ";
    line += commit;
    line += " · ";
    line += time;
    return line;
}

std::string DetailsActions::buildTimeText(std::string_view iso) {
    if (iso.size() < 16 || iso[10] != 'T') return std::string(iso);
    return std::string(iso.substr(0, 10)) + " " + std::string(iso.substr(11, 5)) + " UTC";
}

std::string DetailsActions::versionLine() {
    return versionLine(kWebDomain, build::kVersion, build::kBuildNumber, build::kSourceRevision,
                       buildTimeText(build::kBuildTime));
}

std::optional<std::string> DetailsActions::shortDiagnosticID(std::string_view id) {
    if (id.empty()) return std::nullopt;
    // Sixteen characters, not bytes: never cut a UTF-8 sequence.
    std::size_t end = 0;
    int characters = 0;
    while (end < id.size() && characters < 16) {
        ++end;
        while (end < id.size() && (static_cast<unsigned char>(id[end]) & 0xC0) == 0x80) ++end;
        ++characters;
    }
    return std::string(id.substr(0, end)) + "…";
}

std::string DetailsActions::suggestedLogName(Date now) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    const time_t t = static_cast<time_t>(seconds);
    struct tm utc {};
    gmtime_r(&t, &utc);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02dT%02d%02d%02dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                  utc.tm_hour, utc.tm_min, utc.tm_sec);
    return std::string("mirelane-diag-") + stamp + ".log";
}

std::uint64_t DetailsActions::kilobytes(std::uint64_t bytes) { return bytes / 1024; }

std::string DetailsActions::saveFailedText(const std::filesystem::path& file) {
    return "The export couldn't be written to " + file.string() + ". Check permissions and try a different folder.";
}

std::string DetailsActions::savedText(const std::filesystem::path& file, std::uint64_t kb) {
    return file.filename().string() + " (" + std::to_string(kb) + " KB) — please send this file when reporting an issue.";
}

std::vector<DetailsActions::ToolButton> DetailsActions::toolButtons(bool updateAvailable, bool isCheckingForUpdate,
                                                                    bool isExportingLogs, bool uninstallInProgress) {
    std::vector<ToolButton> buttons;
    buttons.push_back({Tool::back, "chevron.up", "Back to summary", Tint::none, true, false});
    buttons.push_back({Tool::debugDisarm, "wrench.and.screwdriver", "Debug: Disarm…", Tint::orange, true, false});
    if (!updateAvailable) {
        buttons.push_back({Tool::updateCheck, isCheckingForUpdate ? "" : "arrow.down.circle",
                           isCheckingForUpdate ? "Checking…" : "Check for Update", Tint::none, !isCheckingForUpdate,
                           isCheckingForUpdate});
    }
    buttons.push_back({Tool::exportLogs, isExportingLogs ? "" : "square.and.arrow.up",
                       isExportingLogs ? "Exporting…" : "Export Logs", Tint::none, !isExportingLogs, isExportingLogs});
    buttons.push_back({Tool::remove, "trash", "Remove Mirelane…", Tint::red, !uninstallInProgress, false});
    return buttons;
}

// ---- The window's details ----

DetailsActions::DetailsActions(MainWindowVM& window, DetailsEnvironment environment)
    : impl_(std::make_shared<Impl>()) {
    Impl& m = *impl_;
    m.window = &window;
    m.env = std::move(environment);
    m.clock = m.env.clock ? m.env.clock : &Clock::system();
    m.lastBound = ProtectionsCard::filterConfirmedBound(window.extensionPublished());
    window.addObserver(m.guarded([](Impl& self) { self.onChange(); }));
    // The card's counts follow the event reader.
    std::weak_ptr<Impl> weak = impl_;
    window.appState().eventReader().addObserver([weak](EventReader::Field field) {
        auto self = weak.lock();
        if (!self || field != EventReader::Field::stats) return;
        self->window->changeState([](MainWindowVM::State&) {});
    });
}

DetailsActions::~DetailsActions() {
    if (impl_->heartbeatTimer) impl_->heartbeatTimer->cancel();
}

ProtectionsCard::Card DetailsActions::card() const {
    const Impl& m = *impl_;
    ProtectionsCard::Inputs in;
    in.fields = m.app().fields();
    in.extensions = m.window->extensionPublished();
    const EventReader& reader = m.app().eventReader();
    for (const auto category : EventReader::kCategories) {
        ProtectionsCard::Counts counts;
        counts.blocks = reader.blockCount(category);
        counts.tamperEvents = reader.tamperCount(category);
        counts.incidents = reader.incidentCount(category);
        if (auto last = reader.lastBlock(category)) {
            counts.hasLastBlock = true;
            counts.lastBlockTarget = last->target;
        }
        in.counts[category] = counts;
    }
    in.filterRecoverInProgress = m.window->state().filterRecoverInProgress;
    in.filterRecoverDenied = m.window->state().filterRecoverDenied;
    in.gamingDomainCount = DomainBlocklist::gamingDomains().size();
    in.appBlockingDegraded = extensionprobes::appBlockingDegraded(*m.clock);
    return ProtectionsCard::build(in);
}

ProtectionsCard::RepairPanel DetailsActions::repairPanel() const {
    const auto& s = impl_->window->state();
    return ProtectionsCard::repairPanel(s.filterRecoverInProgress, s.filterRecoverDenied);
}

bool DetailsActions::filterConfirmedBound() const {
    return ProtectionsCard::filterConfirmedBound(impl_->window->extensionPublished());
}

std::vector<DetailsActions::ToolButton> DetailsActions::toolButtons() const {
    const auto& s = impl_->window->state();
    return toolButtons(impl_->app().fields().availableUpdate.has_value(), s.isCheckingForUpdate, s.isExportingLogs,
                       s.uninstallInProgress);
}

EnforcementDetails::Lines DetailsActions::enforcementDetails(EventReader::Category category) const {
    const Impl& m = *impl_;
    const AppState::Fields f = m.app().fields();
    EnforcementDetails::Inputs in;
    in.rules = f.rules;
    in.isBrowserLockedDown = f.isBrowserLockedDown;
    in.isAppLaunchBlockingActive = f.isAppLaunchBlockingActive;
    in.isFamilyDNSHealthy = f.isFamilyDNSHealthy;
    in.tamperAttempts = m.app().eventReader().tamperCount(EventReader::Category::tamper);
    in.gameSiteCount = DomainBlocklist::gamingDomains().size();
    in.now = m.clock->now();
    return EnforcementDetails::forCategory(category, in);
}

std::optional<EventReader::Category> DetailsActions::expandedProtection() const {
    return impl_->window->state().expandedProtection;
}

void DetailsActions::toggleProtectionDetails(EventReader::Category category, bool isExpanded) {
    impl_->window->changeState([category, isExpanded](MainWindowVM::State& s) {
        s.expandedProtection = isExpanded ? std::nullopt : std::optional(category);
    });
}

void DetailsActions::toggleCategoryFilter(std::optional<EventReader::Category> category, bool isSelected) {
    const auto next = ProtectionsCard::selectionAfterTap(category, isSelected);
    if (!next.changes) return;
    impl_->app().update({F::selectedCategoryFilter}, [value = next.value](AppState::Fields& f) {
        f.selectedCategoryFilter = value;
    });
}

void DetailsActions::clearCategoryFilter() {
    impl_->app().update({F::selectedCategoryFilter}, [](AppState::Fields& f) { f.selectedCategoryFilter.reset(); });
}

void DetailsActions::onFilterConfirmedBoundChange(bool bound) { impl_->onBoundChange(bound); }

void DetailsActions::startFilterRecovery() {
    Impl& m = *impl_;
    if (m.window->state().filterRecoverInProgress) return;
    m.window->changeState([](MainWindowVM::State& s) {
        s.filterRecoverInProgress = true;
        s.filterRecoverDenied = false;
    });
    auto done = m.guarded([](Impl& self, bool accepted) {
        self.log().log(std::string("details: filter recovery dialog accepted=") + boolText(accepted));
        if (accepted) return self.waitForHeartbeat(0);
        self.finishFilterRecovery(false);
    });
    if (m.env.recoverFilterBinding) return m.env.recoverFilterBinding(kRecoverySource, std::move(done));
    ContentFilterManager::shared().recoverFilterBinding(kRecoverySource, std::move(done));
}

void DetailsActions::confirmAndRetryBrowserLockdown() {
    Impl& m = *impl_;
    m.app().daemonClient().acquireAdminAuth(
        kRetryLockdownPrompt, false, m.guarded([](Impl& self, DaemonClient::Result<std::string> token) {
            if (!token) {
                if (isCancelled(token.error())) return;
                const std::string text = token.error().localizedDescription();
                self.app().update({F::daemonError}, [text](AppState::Fields& f) { f.daemonError = text; });
                return;
            }
            self.app().retryBrowserLockdown(*token);
        }));
}

void DetailsActions::openFullDiskAccessSettings() {
    Workspace* workspace = impl_->window->environment().workspace;
    if (!workspace) return impl_->log().log(std::string("details: no workspace to open ") + kFullDiskAccessURL);
    if (auto opened = workspace->openURL(kFullDiskAccessURL); !opened) {
        impl_->log().log("details: cannot open Full Disk Access settings: " + opened.error());
    }
}

void DetailsActions::copyDiagnosticID(const std::string& id) {
    if (!impl_->env.clipboard) return impl_->log().log("details: no clipboard to copy the Diagnostic ID to");
    impl_->env.clipboard->setText(id);
}

void DetailsActions::exportDiagnosticLog() {
    Impl& m = *impl_;
    if (!m.env.dialogs) return m.log().log("exportDiagnosticLogs: no save panel on this desktop");
    if (m.window->state().isExportingLogs) return;
    const auto file = m.env.dialogs->runSavePanel({suggestedLogName(m.clock->now()), {"txt", "log"}});
    if (!file) return;
    m.window->changeState([](MainWindowVM::State& s) { s.isExportingLogs = true; });
    auto done = m.guarded([file = *file](Impl& self, std::string text) { self.finishExport(file, text); });
    if (m.env.generateDiagnostics) return m.env.generateDiagnostics(std::move(done));
    DiagnosticBundle::generate(m.executor(), std::move(done));
}

void DetailsActions::setSelectedTab(std::int64_t tab) {
    impl_->window->changeState([tab](MainWindowVM::State& s) { s.selectedTab = tab; });
}

}  // namespace mirelane
