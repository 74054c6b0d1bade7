#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Execwarden/ExecwardenPaths.h"
#include "Execwarden/PolicyValues.h"
#include "MirelanePlatform/AuthSource.h"
#include "MirelanePlatform/CodeSigning.h"
#include "MirelanePlatform/base/Clock.h"
#include "MirelanePlatform/base/SystemLog.h"

namespace mirelane {
struct MirelaneEvent;
struct ESPolicy;
}

namespace mirelane::execwarden {

// The Team IDs that are never treated as unapproved browsers by path and never
// blocked by Team ID: Apple's, and Google's (which signs Chrome).
inline constexpr std::string_view kExemptTeamIds[] = {"apple", "EQHXZ8M8AV"};
// The signals that can be denied when aimed at the product's own processes,
// in the Mac's numbering: SIGQUIT, SIGKILL, SIGTERM, SIGSTOP.
inline constexpr int kProtectedSignals[] = {3, 9, 15, 17};
// The daemon's announcement that it rewrote the policy files.
inline constexpr std::string_view kPolicyChangedNotification = "local.mirelane.policy.changed";
// The open flags that make an open a write: FWRITE, O_APPEND, O_TRUNC.
inline constexpr std::uint32_t kOpenWriteFlags = authopen::kWrite | authopen::kAppend | authopen::kTruncate;

// The exec guard: decides every authorisation message (launches against the
// parent's policy and the screen-time lockdown; writes, renames, deletions and
// signals against the product's own files and processes), follows
// es_policy.json, and reports its health in es_heartbeat.txt, es-state.json
// and the shared file log.
//
// Threads: the handlers run on the source's delivery thread, the policy poll
// and the heartbeat on timer queues. The policy is one immutable value swapped
// atomically, taken once per message; the counters are atomics and each "last"
// path and time pair is replaced together under its own small lock.
class Execwarden {
public:
    struct Dependencies {
        const CodeSigning& codeSigning;
        const Clock& clock = Clock::system();
        // The product's own code-signing Team ID.
        std::string ownTeamId;
        // Appends one event to events.jsonl (MirelaneEventLog::append unless given).
        std::function<void(const MirelaneEvent&)> appendEvent;
        // Writes the heartbeat line to the shared file log (mllog unless given).
        std::function<void(const std::string&)> heartbeatLog;
        // The short version and the bundle version reported by the heartbeat.
        std::string shortVersion;
        std::string bundleVersion;
        // Makes the authorisation source forget the answers it may give by
        // itself (AuthSource::clearCache): called when a policy change or a
        // change of the signer table may have changed them. Nothing when not
        // given.
        std::function<void()> clearAuthCache;
        // The protections the platform cannot give on this system now (for
        // example "memory files" where launches from memory go unjudged),
        // reported by the heartbeat; none when not given.
        std::function<std::vector<std::string>()> degradedProtections;
    };

    Execwarden(Dependencies dependencies, ExecwardenPaths paths);
    ~Execwarden();
    Execwarden(const Execwarden&) = delete;
    Execwarden& operator=(const Execwarden&) = delete;

    // --- Dispatch ------------------------------------------------------------
    // Routes one message to its handler, which answers it exactly once. With
    // no client (during teardown) the message is left alone.
    void handleESMessage(const AuthMessage& message, AuthResponder& responder);
    // Whether the platform client exists (reported as "esClientAlive").
    void setClientAlive(bool alive) { clientAlive_.store(alive); }
    bool clientAlive() const { return clientAlive_.load(); }

    // --- Launches ------------------------------------------------------------
    void handleAuthExec(const AuthMessage& message, AuthResponder& responder);
    std::optional<std::string> teamIdentifier(std::string_view executablePath) const;
    std::optional<std::string> bundleIdentifier(std::string_view executablePath) const;
    bool isBrowserPath(std::string_view path, const PolicyValues& policy) const;
    // What blocks the content of the file open at `fd` (its Team ID or its
    // signing identifier) when it is a program (an ELF image or a script)
    // whose launch the policy refuses whatever its path; none otherwise.
    std::optional<std::string> blockedContent(int fd, const PolicyValues& policy) const;
    // Whether the policy refuses any program by its content.
    static bool blocksAnyProgram(const PolicyValues& policy);
    // Whether the file open at `fd` begins as a program does (an ELF image
    // or a script's "#!").
    static bool looksLikeProgram(int fd);
    // The app's name for events: "Utilities/Terminal" for an app under an app
    // root, "Firefox" for .../Firefox.app/..., else the whole path.
    std::string appName(std::string_view executablePath) const;

    // --- Tamper guard --------------------------------------------------------
    // True when the path begins with a protected path and the message's
    // process is not exempt (the product's Team ID run by root, or a platform binary).
    bool isProtectedPath(std::string_view path, const AuthMessage& message, const PolicyValues& policy) const;
    void handleAuthOpen(const AuthMessage& message, AuthResponder& responder);
    void handleAuthRename(const AuthMessage& message, AuthResponder& responder);
    void handleAuthSignal(const AuthMessage& message, AuthResponder& responder);
    void logTamperBlock(std::string_view operation, std::string_view path, const AuthMessage& message);

    // --- Policy and health ---------------------------------------------------
    // Loads the first policy candidate that decodes; with none, nothing changes.
    void loadESPolicy();
    // Puts a decoded policy in force (read from `source`) and logs it.
    void applyPolicy(const ESPolicy& policy, const std::filesystem::path& source);
    // Reloads when the first candidate that has a modification time shows a
    // different one than the last reload saw (earlier or later).
    void checkPolicyFileMtime();
    // Reloads at once (the daemon announced a rewrite), whatever the file's
    // time, and remembers that time so the poll does not load it again.
    void policyChanged();
    // Forgets the source's kept answers when the identities programs are
    // given have changed since the last look (run with the policy poll).
    void checkSignerTable();
    // Writes es_heartbeat.txt, logs the heartbeat line, writes es-state.json.
    void writeHeartbeat();
    void writeESState(const std::string& shortVersion, const std::string& bundleVersion);

    // The policy in force.
    std::shared_ptr<const PolicyValues> policy() const { return policy_.load(); }

    struct Counters {
        std::int64_t authExecTotal = 0;
        std::int64_t blocksTotal = 0;
        std::optional<std::string> lastAuthExecPath;
        std::optional<Date> lastAuthExecAt;
        std::optional<std::string> lastBlockedPath;
        std::optional<Date> lastBlockedAt;
    };
    Counters counters() const;
    // Takes over the counts of the guard this one replaced at a hand-over,
    // from the state it said as it ended (stateJSON's text): its totals are
    // added to this one's, and its last launch and refusal stand where this
    // one has none yet. A text that does not decode changes nothing (false).
    bool carryOver(std::string_view earlierState);
    // Counts one refused launch, or open of a program whose launch is
    // refused: the guard's own refusals all come here, and so does one the
    // source made without it (its watchdog's, when no decision came in time).
    void countRefusal(std::string_view path);

    // The heartbeat line and the es-state.json text for the current state.
    std::string heartbeatLine(const std::string& shortVersion, const std::string& bundleVersion) const;
    // What the platform cannot give here (Dependencies::degradedProtections).
    std::vector<std::string> degradedProtections() const;
    std::string stateJSON(const std::string& shortVersion, const std::string& bundleVersion) const;

    const ExecwardenPaths& paths() const { return paths_; }
    const SystemLogger& log() const { return log_; }

private:
    // " degraded=<names>" for the heartbeat line; "" when nothing is.
    std::string degradedForm() const;
    struct LastEvent {
        std::optional<std::string> path;
        std::optional<Date> at;
    };
    // The Team ID rules' exemptions.
    bool isExemptTeamId(const std::optional<std::string>& teamId) const;
    bool isExemptCaller(const AuthProcess& process) const;
    // The package manager's window: while root's package run (dpkg) that
    // opened it runs, root's writes from that run (dpkg's unpack, the
    // maintainer scripts and the tools they run) to the guarded files pass.
    // Launches are judged as ever; anyone else's writes are refused as ever.
    // Only root can open it (a file of root's in the run folder): it gives
    // root nothing it lacks, since root can stop the guard.
    bool inPackageWindow(const AuthProcess& process) const;
    // A program whose launch is refused is not opened either (the dynamic
    // loader would run it, a copy would carry it away), except by root (its
    // own tools, and the product's services, which run as root).
    bool mayOpenBlockedContent(const AuthProcess& process) const;
    // For an open whose path cannot be read: whether the file open at `fd`
    // may lie under a protected path (it lies on the filesystem of one).
    bool mayLieUnderProtectedPath(int fd, const PolicyValues& policy) const;
    std::optional<std::string> bundleIdentifier(std::string_view executablePath,
                                                const CodeSigningIdentity* identity) const;
    // CFBundleIdentifier of the app bundle the executable lies in.
    std::optional<std::string> infoPlistBundleIdentifier(std::string_view executablePath) const;
    // Whether the policy blocks the bundle identifier (compared lower-cased).
    static bool isBlockedBundleId(std::string_view bundleId, const PolicyValues& policy);
    // Whether the path lies under an app root (the app name came from there).
    bool underAppRoot(std::string_view executablePath) const;
    void deny(const MirelaneEvent& event, std::string_view path, AuthResponder& responder);
    std::int64_t nowSeconds() const;
    // Puts a policy in force: swaps it in, then gives it a new generation.
    void storePolicy(std::shared_ptr<const PolicyValues> values);
    // The policy in force for the message being decided, taken once per
    // message. The deciding thread keeps its own reference and takes the
    // shared one again only when the generation has moved, so a decision
    // under an unchanged policy costs no atomic reference counting.
    const PolicyValues& policyForMessage() const;

    Dependencies deps_;
    ExecwardenPaths paths_;
    SystemLogger log_{"local.mirelane.mac.Execwarden", "es"};
    std::atomic<std::shared_ptr<const PolicyValues>> policy_;
    // Unique across every instance (never reused), raised after each store.
    std::atomic<std::uint64_t> policyGeneration_{0};
    std::atomic<bool> clientAlive_{false};
    std::atomic<std::int64_t> authExecTotal_{0};
    std::atomic<std::int64_t> blocksTotal_{0};
    // Every launch stores its path and time under this lock, and only the
    // state file's writer reads them: a few instructions held, almost never
    // contended, where a mutex's bookkeeping cost as much as the store.
    class SpinLock {
    public:
        void lock() noexcept {
            while (held_.test_and_set(std::memory_order_acquire)) {
                while (held_.test(std::memory_order_relaxed)) {
#if defined(__x86_64__) || defined(__i386__)
                    __builtin_ia32_pause();
#endif
                }
            }
        }
        void unlock() noexcept { held_.clear(std::memory_order_release); }

    private:
        std::atomic_flag held_;
    };
    mutable SpinLock lastMutex_;
    LastEvent lastAuthExec_;  // guarded by lastMutex_
    LastEvent lastBlocked_;   // guarded by lastMutex_
    std::mutex pollMutex_;    // one poll or load at a time
    double lastPolicyMtime_ = 0;  // guarded by pollMutex_
    std::optional<std::uint64_t> identitiesGeneration_;  // guarded by pollMutex_
};

}  // namespace mirelane::execwarden
