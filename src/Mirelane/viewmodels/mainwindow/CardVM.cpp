#include "Mirelane/viewmodels/mainwindow/CardVM.h"

#include <algorithm>
#include <thread>

#include "Mirelane/core/ExtensionProbes.h"
#include "Mirelane/core/MainExecutor.h"
#include "Mirelane/viewmodels/PlatformWording.h"
#include "MirelanePlatform/Workspace.h"

namespace mirelane {

namespace {
using S = ExtensionApprovalState;
}  // namespace

struct CardVM::Impl : std::enable_shared_from_this<Impl> {
    Environment env;
    BundleInfo app;
    std::vector<Row> rows;
    std::set<std::string> retrying;
    bool shown = false;
    // Each appearance starts a loop of its own; a loop whose number is no
    // longer current schedules nothing more.
    std::uint64_t loop = 0;
    std::shared_ptr<MainExecutor::Scheduled> next;
    std::vector<std::function<void()>> observers;

    void notify() {
        const auto copy = observers;
        for (const auto& observer : copy) observer();
    }

    void background(std::function<void()> work) {
        if (env.runInBackground) return env.runInBackground(std::move(work));
        std::thread(std::move(work)).detach();
    }

    void stopLoop() {
        ++loop;
        if (next) next->cancel();
        next.reset();
    }

    // Builds the rows on a worker and brings them back; `done` on the executor.
    void refresh(std::function<void()> done) {
        auto diagnostic = env.diagnosticRows;
        auto running = env.runningBuild;
        std::weak_ptr<Impl> weak = shared_from_this();
        std::shared_ptr<MainExecutor> executor = env.executor;
        background([weak, diagnostic, running, executor, done = std::move(done)] {
            auto built = diagnostic();
            std::vector<std::optional<std::string>> builds;
            for (const auto& row : built) builds.push_back(running(row.identifier == kExecwardenIdentifier));
            executor->post([weak, built = std::move(built), builds = std::move(builds), done] {
                auto self = weak.lock();
                if (!self) return;
                static const SystemExtensionManager::Published kNothing;
                const auto& published = self->env.manager ? self->env.manager->published() : kNothing;
                std::vector<Row> rows;
                for (std::size_t i = 0; i < built.size(); ++i) rows.push_back(rowFrom(built[i], builds[i], published));
                self->rows = std::move(rows);
                self->notify();
                if (done) done();
            });
        });
    }

    void runLoop(std::uint64_t number) {
        std::weak_ptr<Impl> weak = shared_from_this();
        refresh([weak, number] {
            auto self = weak.lock();
            if (!self || self->loop != number) return;
            self->next = self->env.executor->postAfter(kRefreshInterval, [weak, number] {
                auto me = weak.lock();
                if (me && me->loop == number) me->runLoop(number);
            });
        });
    }
};

CardVM::Look CardVM::look(ExtensionApprovalState state, bool retrying) {
    if (retrying) return {phrase(Phrase::extensionRetryingLabel), Marker::spinner, Colour::secondary};
    switch (state) {
    case S::idle: return {"no data yet", Marker::dot, Colour::secondary};
    case S::checking: return {"checking\u2026", Marker::spinner, Colour::secondary};
    case S::pendingFirstInstall: return {phrase(Phrase::extensionApprovalLabel), Marker::dot, Colour::yellow};
    case S::pendingUpdate: return {"approve the dialog", Marker::dot, Colour::yellow};
    case S::applying: return {"applying update\u2026", Marker::spinner, Colour::secondary};
    case S::staleNeedsRestart: return {phrase(Phrase::extensionRestartLabel), Marker::dot, Colour::orange};
    case S::cancelled: return {"approval cancelled", Marker::dot, Colour::orange};
    case S::activationFailed: return {"installation failed", Marker::dot, Colour::red};
    case S::uninstalling: return {phrase(Phrase::extensionRemovalRestartLabel), Marker::dot, Colour::orange};
    case S::upToDate: return {"up to date", Marker::dot, Colour::green};
    }
    return {"no data yet", Marker::dot, Colour::secondary};
}

CardVM::Action CardVM::action(ExtensionApprovalState state) {
    if (state == S::cancelled) return Action::retry;
    if (state == S::pendingFirstInstall && extensionsAllowedInSettings()) return Action::openSettings;
    return Action::none;
}

std::optional<std::string> CardVM::actionTitle(Action action) {
    switch (action) {
    case Action::retry: return kRetry;
    case Action::openSettings: return kOpenSettings;
    case Action::none: break;
    }
    return std::nullopt;
}

bool CardVM::showsErrorBox(const Row& row, bool retrying) {
    return row.state == S::activationFailed && !retrying && row.errorDetail.has_value();
}

std::string CardVM::copyText(const BundleInfo& app, const Row& row) {
    return "Mirelane " + app.shortVersion.value_or("?") + " (" + app.version.value_or("?") + ")\nExtension: " +
           row.identifier + "\nError: " + row.errorDetail.value_or("");
}

std::string CardVM::errorSentence(const Row& row) {
    const std::string detail = row.errorDetail.value_or("");
    // describeExtensionError's form: "<description> (<domain> <code>)".
    const auto open = detail.rfind(" (");
    if (open == std::string::npos || !detail.ends_with(")")) return detail;
    const std::string tail = detail.substr(open + 2, detail.size() - open - 3);
    const auto space = tail.rfind(' ');
    if (space == std::string::npos) return detail;
    const std::string domain = tail.substr(0, space);
    std::int64_t code = 0;
    try {
        std::size_t used = 0;
        code = std::stoll(tail.substr(space + 1), &used);
        if (used != tail.size() - space - 1) return detail;
    } catch (const std::exception&) {
        return detail;
    }
    const std::string part = row.name.empty() ? std::string("This part of Mirelane") : row.name;
    if (domain == "SystemExtension") {
        if (code == sysextcode::codeSignatureInvalid || code == sysextcode::validationFailed)
            return "The system refused to start " + part +
                   " because its signature couldn't be checked. Reinstall Mirelane, then press Retry.";
        if (code == kForbiddenBySystemPolicy)
            return "This computer's security settings don't allow " + part +
                   " to run. Allow it in the system's security settings, then press Retry.";
    }
    return part + " couldn't be started. Press Retry; if it fails again, use Copy Diagnostic Info and send the "
                  "text to support.";
}

CardVM::Row CardVM::rowFrom(const SystemExtensionManager::DiagnosticRow& d, const std::optional<std::string>& running,
                            const SystemExtensionManager::Published& published) {
    Row row;
    row.id = d.id;
    row.identifier = d.identifier;
    row.name = d.name;
    row.bundled = d.bundledShortVersion + "/" + d.bundledBuildNumber;
    row.bundledHash = d.bundledFunctionalShort;
    row.running = running;
    row.runningHash = d.installedFunctionalShort;
    const auto state = published.approvalStates.find(d.identifier);
    row.state = state == published.approvalStates.end() ? S::idle : state->second;
    const auto error = published.lastActivationError.find(d.identifier);
    if (error != published.lastActivationError.end()) row.errorDetail = error->second;
    return row;
}

CardVM::CardVM(Environment environment) : impl_(std::make_shared<Impl>()) {
    Impl& m = *impl_;
    m.env = std::move(environment);
    m.app = m.env.appBundle ? *m.env.appBundle : BundleInfo::main();
    SystemExtensionManager* manager = m.env.manager;
    // Without a manager there is nothing to show but "Loading…".
    if (!m.env.diagnosticRows) {
        m.env.diagnosticRows = [manager] {
            return manager ? manager->diagnosticRows() : std::vector<SystemExtensionManager::DiagnosticRow>{};
        };
    }
    if (!m.env.runningBuild) {
        m.env.runningBuild = [manager](bool security) {
            return manager ? manager->runningBuild(security) : std::nullopt;
        };
    }
    if (!manager) return;
    // The retrying rows follow the manager at once, between refreshes.
    std::weak_ptr<Impl> weak = impl_;
    m.env.executor->post([weak, manager] {
        auto self = weak.lock();
        if (!self) return;
        self->retrying = manager->published().retryInProgress;
        manager->observe([weak](const SystemExtensionManager::Published& published) {
            auto me = weak.lock();
            if (!me || me->retrying == published.retryInProgress) return;
            me->retrying = published.retryInProgress;
            me->notify();
        });
        self->notify();
    });
}

CardVM::~CardVM() { impl_->stopLoop(); }

const std::vector<CardVM::Row>& CardVM::rows() const { return impl_->rows; }

bool CardVM::isRetrying(const std::string& identifier) const { return impl_->retrying.count(identifier) > 0; }

bool CardVM::isShown() const { return impl_->shown; }

void CardVM::addObserver(std::function<void()> observer) { impl_->observers.push_back(std::move(observer)); }

void CardVM::onAppear() {
    impl_->shown = true;
    impl_->stopLoop();
    impl_->runLoop(impl_->loop);
}

void CardVM::onDisappear() {
    impl_->shown = false;
    impl_->stopLoop();
}

void CardVM::refresh(std::function<void()> done) { impl_->refresh(std::move(done)); }

void CardVM::retry(const std::string& identifier) {
    SystemExtensionManager* manager = impl_->env.manager;
    if (!manager) return;
    impl_->background([manager, identifier] { (void)manager->retry(identifier); });
}

void CardVM::openSettings(const std::string& identifier) {
    Workspace* workspace = impl_->env.workspace;
    if (!workspace) return;
    if (identifier == kExecwardenIdentifier) {
        extensionprobes::openExtensionSettings(*workspace, extensionprobes::kEndpointSecurityExtensionPoint);
    } else if (identifier == kSiftwallIdentifier) {
        extensionprobes::openExtensionSettings(*workspace, extensionprobes::kNetworkExtensionPoint);
    } else {
        (void)workspace->openURL(kExtensionsSettingsURL);
    }
}

void CardVM::copyDiagnosticInfo(const std::string& identifier) {
    const auto& rows = impl_->rows;
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.identifier == identifier; });
    if (row == rows.end() || !impl_->env.copyToClipboard) return;
    impl_->env.copyToClipboard(copyText(impl_->app, *row));
}

}  // namespace mirelane
