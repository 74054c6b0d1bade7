#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "MirelanePlatform/SystemExtensions.h"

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
// What the sim did is appended to systemextensions.log beside it.
class SimSystemExtensions final : public SystemExtensions {
public:
    struct Answer {
        enum class Mode { answer, never, fail, twice, finished, replacing, needsApproval };
        Mode mode = Mode::answer;
        std::chrono::milliseconds delay{0};
        std::string error = "The operation couldn\u2019t be completed. (OSSystemExtensionErrorDomain error 1.)";
        int result = 0;
    };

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

    // The installed extension versions.
    void setExtensions(std::vector<SysextProperties> extensions);
    // The answer of every request from now on.
    void setAnswer(Answer answer);
    // Answers for the next requests, in order, before the standing one.
    void queueAnswers(std::vector<Answer> answers);
    // The listing's text or failure; unset, it is built from the extensions.
    void setListing(std::optional<std::expected<std::string, std::string>> listing);

    int requestCount() const { return requests_.load(); }
    int listingCount() const { return listings_.load(); }
    // Waits until every answer already due has been delivered (or dropped).
    void waitForDeliveries();

    // The two extensions at the build's versions, activated and enabled.
    static std::vector<SysextProperties> defaultExtensions();
    // "systemextensionsctl list" as the tool prints it for `extensions`.
    static std::string listingFor(const std::vector<SysextProperties>& extensions);

private:
    struct Delivery {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void deliver(std::chrono::milliseconds delay, std::function<void()> work);
    void reapFinished();

    mutable std::mutex mutex_;
    std::condition_variable stopping_;
    bool stopped_ = false;
    std::vector<SysextProperties> extensions_;
    Answer answer_;
    std::deque<Answer> queued_;
    std::optional<std::expected<std::string, std::string>> listing_;
    std::list<Delivery> deliveries_;
    std::atomic<int> requests_{0};
    std::atomic<int> listings_{0};
};

}  // namespace mirelane
