#include "mirelaned/protections/Uninstall.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "MirelanePlatform/AppProcesses.h"
#include "MirelanePlatform/ServiceManager.h"
#include "MirelanePlatform/base/Paths.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/OpLog.h"
#include "mirelaned/protections/ProfileInspector.h"
#include "mirelaned/protections/SystemProtections.h"

namespace mirelane {

namespace {

constexpr const char* kAppInitiated = "app-initiated";
constexpr const char* kGUIProcess = "Mirelane";
constexpr const char* kExtensionProcesses[] = {"local.mirelane.mac.Execwarden", "local.mirelane.mac.Siftwall"};

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += separator;
        out += items[i];
    }
    return out;
}

std::string bracketed(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += "\"" + items[i] + "\"";
    }
    return out + "]";
}

std::string withPrecision(double value, const char* format) {
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), format, value);
    return buffer;
}

// pgrep's pids as "1,2,3"; empty when it cannot run or prints nothing.
std::string guiPids(AppProcesses& processes) {
    auto found = processes.pgrepExact(kGUIProcess);
    if (!found) return "";
    std::string text = found->output;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && (text[start] == '\n' || text[start] == ' ')) ++start;
    text = text.substr(start);
    for (char& c : text)
        if (c == '\n') c = ',';
    return text;
}

// Deletes `file`; the reason when it is still there afterwards.
std::optional<std::string> removeFile(const std::filesystem::path& file) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (!ec) return std::nullopt;
    if (!std::filesystem::exists(std::filesystem::symlink_status(file)) ) return std::nullopt;
    return ec.message();
}

}  // namespace

std::string removeAppBundle(const std::string& text) {
    namespace fs = std::filesystem;
    fs::path path = fs::path(text).lexically_normal();
    if (!path.has_filename()) path = path.parent_path();  // "/Applications/Mirelane.app/"
    const std::string name = path.filename().string();
    std::error_code ec;
    const fs::path parent = path.is_absolute() ? fs::weakly_canonical(path.parent_path(), ec) : fs::path();
    const fs::path applications = fs::weakly_canonical(Paths::applications(), ec);
    if (parent.empty() || parent != applications) return "skipped:not in /Applications";
    const fs::path bundle = parent / name;
    struct stat st {};
    if (name != "Mirelane.app" || ::lstat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return "skipped:not the Mirelane app bundle";
    }
    fs::remove_all(bundle, ec);
    if (ec) return "failed:" + ec.message();
    return "removed";
}

UninstallTeardown::UninstallTeardown(Dependencies dependencies) : d_(std::move(dependencies)) {
    if (!d_.sleep) d_.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
    if (!d_.runAfter) {
        d_.runAfter = [](std::chrono::milliseconds delay, std::function<void()> fn) {
            std::thread([delay, fn = std::move(fn)] {
                std::this_thread::sleep_for(delay);
                fn();
            }).detach();
        };
    }
}

void UninstallTeardown::log(const std::string& line) { diagLog(d_.opLog, line); }

std::optional<MonoTime> UninstallTeardown::lastFailureTime() const {
    std::lock_guard lock(uninstallLock_);
    return lastFailure_;
}

UninstallOutcome UninstallTeardown::runUninstall(const std::optional<std::string>& appPath, const std::string& reason) {
    {
        std::unique_lock lock(uninstallLock_);
        if (uninstallInProgress_) {
            const bool running = running_;
            const std::uint64_t awaited = finishedTeardowns_ + 1;
            lock.unlock();
            log("uninstall: already in progress — skipping duplicate trigger (" + reason + ")");
            // A teardown that already succeeded in this process is not run
            // again: plain success, no note.
            if (!running) return UninstallOutcome{true, std::nullopt, std::nullopt};
            // The caller gets the answer of the teardown under way.
            lock.lock();
            finished_.wait(lock, [&] { return finishedTeardowns_ >= awaited; });
            return lastOutcome_;
        }
        uninstallInProgress_ = true;
        running_ = true;
    }
    UninstallOutcome outcome = teardown(appPath, reason);
    {
        std::lock_guard lock(uninstallLock_);
        running_ = false;
        ++finishedTeardowns_;
        lastOutcome_ = outcome;
        if (!outcome.success) {
            uninstallInProgress_ = false;
            lastFailure_ = d_.clock.monotonicNow();
        }
    }
    finished_.notify_all();
    return outcome;
}

UninstallOutcome UninstallTeardown::teardown(const std::optional<std::string>& appPath, const std::string& reason) {
    std::vector<std::string> errors;
    DaemonState& state = d_.state;

    // 2.-3.
    log("uninstall: starting (" + reason + ")");
    state.update([](DaemonState::Fields& f) { f.uninstallRequested = true; });
    state.saveState();
    if (reason.starts_with(kAppInitiated)) {
        std::lock_guard lock(uninstallLock_);
        uninstallAppInitiated_ = true;
    }

    auto scan = [this]() -> std::expected<std::vector<std::string>, std::string> {
        if (!d_.inspector) return std::unexpected(std::string("no profile inspector"));
        auto ids = d_.inspector->installedProfileIdentifiers();
        if (!ids) return std::unexpected(ids.error().description());
        return std::move(*ids);
    };
    auto removeOne = [this](const std::string& id) -> std::optional<std::string> {
        auto removed = d_.inspector->removeProfile(id);
        if (removed) {
            log("uninstall: removed profile " + id);
            return std::nullopt;
        }
        log("uninstall: removeProfile(" + id + ") failed: " + removed.error().description());
        return removed.error().description();
    };

    // 4.-6. Profiles. A listing that fails says nothing about what is
    // installed: it is logged and the teardown goes on (else a tool that keeps
    // failing would hold the uninstall back for good); a removal that fails,
    // or profiles seen to remain, are still errors.
    auto before = scan();
    if (!before) {
        log("uninstall: profile scan failed (non-fatal): " + before.error());
    } else {
        log("uninstall: pre-removal mirelane_profile_ids=[" + joined(*before, ",") + "]");
        if (before->empty()) {
            log("uninstall: no Mirelane MDM profile installed; skipping profile removal");
        } else {
            std::vector<std::string> setup, policies;
            for (const auto& id : *before) {
                if (id.starts_with(ProfileInspector::kSetupPrefix)) setup.push_back(id);
                else if (id.starts_with(ProfileInspector::kPoliciesPrefix)) policies.push_back(id);
            }
            if (!policies.empty()) {
                log("uninstall: skipping CLI removal of MDM-managed profiles (cascade will handle): " +
                    joined(policies, ", "));
            }
            for (const auto& id : setup) {
                if (auto failed = removeOne(id)) errors.push_back("Profile " + id + ": " + *failed);
            }
        }

        // The cascade: the enrollment's end takes the policies profiles. The
        // web-filter ones are not the cascade's; they are removed after it.
        const MonoTime deadline = d_.clock.monotonicNow() + kCascadeWait;
        int polls = 0;
        std::expected<std::vector<std::string>, std::string> last = scan();
        for (;;) {
            if (polls > 0) last = scan();
            bool awaited = false;
            if (last) {
                for (const auto& id : *last) awaited = awaited || !id.starts_with(ProfileInspector::kWebFilterPrefix);
                if (!awaited) break;
            }
            if (d_.clock.monotonicNow() >= deadline) break;
            const int attempt = polls + 1;
            if (attempt == 1 || attempt % 4 == 0) {
                log("uninstall: awaiting profile cascade (poll #" + std::to_string(attempt) + ", remaining=[" +
                    (last ? joined(*last, ",") : "<scan error: " + last.error() + ">") + "])");
            }
            d_.sleep(kCascadePoll);
            ++polls;
        }
        if (!last) {
            log("uninstall: post-removal profile scan failed: " + last.error());
        } else {
            log("uninstall: post-removal mirelane_profile_ids=[" + joined(*last, ",") + "] (after " +
                std::to_string(polls) + " cascade poll(s))");
            std::vector<std::string> remaining = *last;
            bool removedWebFilter = false;
            std::vector<std::string> failedRemovals;
            for (const auto& id : *last) {
                if (!id.starts_with(ProfileInspector::kWebFilterPrefix)) continue;
                if (auto failed = removeOne(id)) failedRemovals.push_back("Profile " + id + ": " + *failed);
                removedWebFilter = true;
            }
            if (removedWebFilter) {
                auto after = scan();
                if (!after) {
                    // No check to tell what stayed: the removals' own failures stand.
                    log("uninstall: post-removal profile scan failed: " + after.error());
                    remaining.clear();
                    errors.insert(errors.end(), failedRemovals.begin(), failedRemovals.end());
                } else {
                    remaining = std::move(*after);
                }
            }
            if (!remaining.empty())
                errors.push_back("Profiles still present after uninstall: " + joined(remaining, ", "));
        }
    }

    // 7.-9.
    SystemProtections& protections = d_.protections;
    if (auto dns = protections.removeDNSServers()) {
        log("uninstall: DNS reverted");
    } else {
        log("uninstall: DNS failed: " + dns.error().text);
        errors.push_back("DNS: " + dns.error().text);
    }
    if (auto chrome = protections.clearChromeManagedPrefs()) {
        log("uninstall: Chrome prefs cleared");
    } else {
        log("uninstall: Chrome failed: " + chrome.error().text);
        errors.push_back("Chrome: " + chrome.error().text);
    }
    if (auto policies = protections.writeNeutralPolicies()) {
        log("uninstall: policies cleared");
    } else {
        log("uninstall: policy clear failed: " + policies.error().text);
        errors.push_back("Policy: " + policies.error().text);
    }

    // 10.
    for (const char* extension : kExtensionProcesses) d_.processes.killall(extension);
    log("uninstall: killall sent");
    // Where the programs are services that start again by themselves, each
    // is stopped and kept from starting (the daemon's own stop is the
    // bootout below).
    const std::optional<std::string> packageRemoval = d_.services.packageRemovalCommand();
    if (packageRemoval) {
        if (auto disabled = d_.services.disableProductServices()) {
            log("uninstall: services stopped and disabled");
        } else {
            log("uninstall: services not disabled: " + disabled.error());
            errors.push_back("Services: " + disabled.error());
        }
    }

    // 11.
    bool appInitiated = false;
    {
        std::lock_guard lock(uninstallLock_);
        appInitiated = uninstallAppInitiated_;
    }
    if (appInitiated) {
        log("uninstall: app-initiated — leaving GUI alive to render summary");
    } else {
        const std::string prePids = guiPids(d_.processes);
        const double preTime = toUnixSeconds(d_.clock.now());
        log("uninstall: pkill_pre_ts=" + withPrecision(preTime, "%.3f") + " pre_pids=[" + prePids +
            "] — about to fire pkill -x Mirelane (reason=" + reason + ")");
        auto killed = d_.processes.pkillExact(kGUIProcess);
        const double postTime = toUnixSeconds(d_.clock.now());
        const int pkillExit = killed ? *killed : -1;
        const std::string postPids = guiPids(d_.processes);
        log("uninstall: pkill_post_ts=" + withPrecision(postTime, "%.3f") +
            " elapsed_ms=" + withPrecision((postTime - preTime) * 1000.0, "%.1f") +
            " pkill_exit=" + std::to_string(pkillExit) + " post_pids=[" + postPids + "] reason=" + reason);
        log("uninstall: GUI quit (pkill -x Mirelane, reason=" + reason + ")");
    }

    // 12.
    bool bindingCleared = true;
    for (const char* name : {"filter-bind-epoch", "filter-state.json"}) {
        if (auto failed = removeFile(Paths::appSupport() / name)) {
            bindingCleared = false;
            log("uninstall: could not remove " + std::string(name) + ": " + *failed);
            errors.push_back("Filter binding: " + std::string(name) + ": " + *failed);
        }
    }
    if (bindingCleared) log("uninstall: filter bind-epoch + state cleared");

    // 13.-14.
    log("uninstall: teardown proceeding (uninstallRequested committed)");
    if (packageRemoval) {
        // The daemon's unit is the package's file: disabled above, removed
        // with the package.
        log("uninstall: daemon unit disabled, left to the package");
    } else if (auto failed = removeFile(Paths::daemonJob())) {
        log("uninstall: plist removal failed: " + *failed);
        errors.push_back("Launchd plist: " + *failed);
    } else {
        log("uninstall: plist removed");
    }

    // 15.
    std::optional<std::string> note;
    if (packageRemoval) {
        // The bundle is the package's too: only the package manager removes it.
        note = "skipped:installed by the package; remove it with: " + *packageRemoval;
        log("uninstall: bundle left to the package (" + *packageRemoval + ")");
    } else if (appPath) {
        note = removeAppBundle(*appPath);
        if (*note == "removed") {
            log("uninstall: bundle removed at " + *appPath);
        } else if (note->starts_with("failed:")) {
            log("uninstall: bundle removal failed: " + note->substr(7));
        } else if (*note == "skipped:not in /Applications") {
            log("uninstall: bundle removal skipped, path outside /Applications: " + *appPath);
        } else {
            log("uninstall: bundle removal skipped, not the Mirelane app bundle: " + *appPath);
        }
    }

    // 16.
    if (!errors.empty()) {
        log("uninstall: returning errors: " + bracketed(errors));
        return UninstallOutcome{false, joined(errors, "; "), note};
    }

    // 17.
    state.update([](DaemonState::Fields& f) {
        f.uninstallRequested = false;
        f.wasEnrolled = false;
        f.appOpenedForEnrollment = false;
        f.isSetupComplete = false;
    });
    state.saveState();
    log("uninstall: identity preserved, setup+latches cleared (instant re-enroll, wizard re-approval)");
    log("uninstall: success, scheduling bootout");
    if (d_.drainOpLog) {
        struct Flush {
            std::mutex mutex;
            std::condition_variable done;
            bool finished = false;
        };
        auto flush = std::make_shared<Flush>();
        std::thread([flush, drain = d_.drainOpLog] {
            drain();
            {
                std::lock_guard lock(flush->mutex);
                flush->finished = true;
            }
            flush->done.notify_all();
        }).detach();
        std::unique_lock lock(flush->mutex);
        flush->done.wait_for(lock, kLogFlushWait, [&flush] { return flush->finished; });
    }
    ServiceManager& services = d_.services;
    d_.runAfter(kBootoutDelay, [&services] { services.bootoutSelf(); });
    return UninstallOutcome{true, std::nullopt, note};
}

}  // namespace mirelane
