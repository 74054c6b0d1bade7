#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "MirelanePlatform/SystemExtensions.h"
#include "MirelanePlatform/sim/DelayedDeliveries.h"

namespace mirelane {

// The system-extension framework simulated. By default both extensions,
// "local.mirelane.mac.Siftwall" and "local.mirelane.mac.Execwarden", are
// activated and enabled at the build's versions, their records naming bundles
// where the system keeps activated extensions
// ("/Library/SystemExtensions/<UUID>/<identifier>.systemextension", read under
// the root; scripts/run lays them out), and every properties request
// is answered at once, on a thread of the sim's, with the records of the
// extension asked for.
//
// Tests script the answers in memory; a shell user scripts them in
// "<root>/var/db/mirelane/sim/systemextensions.json", read at each call, whose
// members (each optional) override the in-memory ones:
//   "extensions":   [{"identifier", "shortVersion", "version", "bundlePath",
//                     "enabled", "awaitingApproval", "uninstalling"}, ...]
//   "answer":       "answer", "never", "fail", "twice", "finished",
//                   "replacing" or "needsApproval"
//   "delayMs":      how long the answer waits
//   "error":        the failure's text (with "fail")
//   "listing":      the text of "systemextensionsctl list"
//   "listingError": the listing fails with this text (a time-out, say)
//   "activation", "deactivation": the answer to requests of that kind, an
//                   object with "answer", "delayMs", "error", "errorCode" and
//                   "changesNothing" (completed, but the copies stay)
//   "approval":     {"<identifier>": "await" | "allow"}: activations of that
//                   extension wait for the user's decision; "allow" lets the
//                   waiting copy in at the next call
//   "deactivateAfterReboot": deactivations only mark the copies uninstalling
// What the sim did is appended to systemextensions.log beside it.
//
// Activations and deactivations change the installed copies, which then live
// in systemextensions-registry.json beside the script, so that every process
// under the root (the app, the daemon's probe, a test client) sees the same
// copies; without that file the copies are the script's "extensions" or the
// in-memory ones. An activation copies the host app's bundle of the extension
// to "/Library/SystemExtensions/<UUID>/" under the root and registers it
// (enabled, or awaiting approval), answering replacingExtension first when an
// enabled copy of another version is replaced (the replaced copy is removed);
// a deactivation removes the copies, or marks them uninstalling.
class SimSystemExtensions final : public SystemExtensions {
public:
    struct Answer {
        enum class Mode { answer, never, fail, twice, finished, replacing, needsApproval };
        Mode mode = Mode::answer;
        std::chrono::milliseconds delay{0};
        std::string error = "The operation couldn\u2019t be completed. (OSSystemExtensionErrorDomain error 1.)";
        int errorCode = 1;
        int result = 0;
        // Activations and deactivations: report the result but leave the
        // installed copies as they are (a copy the system will not let go).
        bool changesNothing = false;
    };
    enum class RequestKind { activation, deactivation };

    static constexpr const char* kFacility = "systemextensions";
    static constexpr const char* kSiftwallIdentifier = "local.mirelane.mac.Siftwall";
    static constexpr const char* kExecwardenIdentifier = "local.mirelane.mac.Execwarden";

    SimSystemExtensions();
    // Answers still waiting for their delay are dropped; none arrives later.
    ~SimSystemExtensions() override;

    void submitPropertiesRequest(const std::string& identifier, Callback callback) override;
    std::expected<std::string, std::string> listText(std::chrono::seconds limit) override;
    // "/Applications/Mirelane.app" under the root: the daemon here does not
    // live inside the app bundle.
    std::filesystem::path hostAppBundle() const override;
    void submitActivationRequest(const std::string& identifier, Callback callback) override;
    void submitDeactivationRequest(const std::string& identifier, Callback callback) override;

    // The installed extension versions (under a sandbox root this also
    // drops the registry that earlier requests left).
    void setExtensions(std::vector<SysextProperties> extensions);
    // The answer of every request from now on.
    void setAnswer(Answer answer);
    // Answers for the next requests, in order, before the standing one.
    void queueAnswers(std::vector<Answer> answers);
    // The listing's text or failure; unset, it is built from the extensions.
    void setListing(std::optional<std::expected<std::string, std::string>> listing);

    // The answer of every request of `kind` from now on, and answers queued
    // for the next ones ("answer": do what was asked and report completed).
    void setRequestAnswer(RequestKind kind, Answer answer);
    void queueRequestAnswers(RequestKind kind, std::vector<Answer> answers);
    // While set, activations of `identifier` wait for the user's approval;
    // clearing it approves the copy that waits.
    void setApprovalAwaited(const std::string& identifier, bool awaited);
    // Deactivations complete only after a restart (result 1).
    void setDeactivationAfterReboot(bool afterReboot);

    // The registry of installed copies shared by the processes under the root.
    static std::filesystem::path registryPath();

    int requestCount() const { return requests_.load(); }
    int activationCount() const { return activations_.load(); }
    int deactivationCount() const { return deactivations_.load(); }
    int listingCount() const { return listings_.load(); }
    // Waits until every answer already due has been delivered (or dropped).
    void waitForDeliveries();

    // The two extensions at the build's versions, activated and enabled.
    static std::vector<SysextProperties> defaultExtensions();
    // "systemextensionsctl list" as the tool prints it for `extensions`.
    static std::string listingFor(const std::vector<SysextProperties>& extensions);
    // The records as the registry file holds them (and the test client prints).
    static nlohmann::json entriesJSON(const std::vector<SysextProperties>& entries);

private:
    void deliver(std::chrono::milliseconds delay, std::function<void()> work);
    struct ChangeScript;
    ChangeScript changeScript(RequestKind kind);
    // The installed copies, with approvals that were decided let in (the
    // waiting activations then finish).
    struct Approvals {
        std::set<std::string> awaited;  // activations wait for the user
        std::set<std::string> allowed;  // the user let the waiting copy in
    };
    std::vector<SysextProperties> installedCopies(const std::vector<SysextProperties>& fallback,
                                                  const Approvals& approvals);
    std::vector<SysextProperties> installedLocked(const std::vector<SysextProperties>& fallback,
                                                  const Approvals& approvals);
    // The in-memory decisions with the file's laid over them.
    Approvals approvals(const std::map<std::string, bool>& fromFile);
    void submitChange(RequestKind kind, const std::string& identifier, Callback callback);

    mutable std::mutex mutex_;
    std::vector<SysextProperties> extensions_;
    Answer answer_;
    std::deque<Answer> queued_;
    std::optional<std::expected<std::string, std::string>> listing_;
    DelayedDeliveries deliveries_;
    std::map<RequestKind, Answer> requestAnswers_;
    std::map<RequestKind, std::deque<Answer>> queuedRequestAnswers_;
    std::set<std::string> approvalAwaited_;
    std::set<std::string> approvalAllowed_;
    bool deactivateAfterReboot_ = false;
    // Activations waiting for the user's decision, by identifier.
    std::map<std::string, std::vector<Callback>> awaiting_;
    std::mutex registryMutex_;  // one change of the copies at a time
    std::atomic<int> requests_{0};
    std::atomic<int> activations_{0};
    std::atomic<int> deactivations_{0};
    std::atomic<int> listings_{0};
};

}  // namespace mirelane
