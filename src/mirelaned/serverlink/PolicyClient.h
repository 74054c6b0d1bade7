#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MirelaneApple/policy/PolicyRule.h"

namespace mirelane {

class Clock;
class DaemonState;
class Dispatcher;
class OpLog;
class RuleAckSending;

// Pulls the parent's current rule set for this Mac from the product's server
// and makes it the daemon's policy. One fetch is a signed GET naming the
// version held; the answer replaces the rules wholesale (or says nothing
// changed). A rule naming a host that no DNS name can be would match nothing
// (and must not reach the policy files): it is left out, the rest taken
// with the answer's version, and the parents are told which were left out
// in a rule acknowledgement ("policy_snapshot", status "ok": what is in
// force), so one bad host neither holds back the parent's later edits nor
// goes unsaid. At most one fetch runs at a time: a refresh asked for while one
// runs is dropped, not queued.
class PolicyClient {
public:
    struct Options {
        // The API base (scheme and host, no trailing slash); default: the
        // product's server, or MIRELANE_API_BASE.
        std::string baseURL;
        // Where reconcile() runs (the daemon's main loop); default: on the
        // fetch's own thread. The fetch waits for it.
        std::function<void(std::function<void()>)> runOnMain;
        const Clock* clock = nullptr;  // default: Clock::system()
        OpLog* opLog = nullptr;        // default: OpLog::shared()
        // Where the parents hear of rules a pull left out (none: not told).
        RuleAckSending* ruleAcks = nullptr;
        std::chrono::milliseconds timeout{std::chrono::seconds(10)};
    };

    explicit PolicyClient(DaemonState& state);
    PolicyClient(DaemonState& state, Options options);
    // Abandons a fetch in flight and waits for its thread.
    virtual ~PolicyClient();
    PolicyClient(const PolicyClient&) = delete;
    PolicyClient& operator=(const PolicyClient&) = delete;

    // Claims the in-flight mark; false when a refresh already runs. Atomic,
    // so the poll timer and the server-message handlers can test and set it
    // from any thread.
    bool tryBeginRefresh() { return !inflight_.exchange(true); }
    // Runs one fetch on the caller's thread after a successful claim, then
    // clears the mark (and starts one more fetch when the child changed
    // while this one ran).
    void refresh();
    // Claims the mark and runs refresh() on the client's own thread; nothing
    // when a refresh already runs. Returns at once.
    void startRefresh();
    bool inflight() const { return inflight_.load(); }

    // One fetch, every outcome handled and logged inside.
    void fetchPolicy();

    // What a fetch hands to the main loop.
    struct Answer {
        std::vector<PolicyRule> rules;
        std::int64_t version = 0;
        std::string kidId;         // the child the fetch asked for
        std::int64_t sinceVersion = 0;
        // Why each rule the answer named and the pull left out was left out.
        std::vector<std::string> leftOut;
    };
    // The text of the rule acknowledgement that tells the parents which
    // rules a pull of `version` left out (one sentence each).
    static std::string leftOutSummary(std::int64_t version, const std::vector<std::string>& leftOut);
    // Replaces the rules and the version when the child is still the one
    // asked for; saves, rewrites the policy files, closes newly blocked tabs
    // and re-evaluates screen time. False when the answer was dropped
    // because the child changed.
    bool reconcile(const Answer& answer);

    // The query text of a base64 value: "+" and "=" escaped, "/" kept.
    static std::string percentEncodeQueryValue(std::string_view text);
    // A path segment: every byte but RFC 3986's unreserved characters escaped.
    static std::string percentEncodePathSegment(std::string_view text);

protected:
    // The fetch behind refresh(); tests replace it to hold a refresh open.
    virtual void fetchAndReconcile() { fetchPolicy(); }

private:
    void diag(const std::string& line);
    // A line that quotes the server's reply (its body, its decoding error).
    void diagQuoting(const std::string& line);

    DaemonState& state_;
    Options options_;
    const Clock* clock_;
    std::atomic<bool> inflight_{false};
    // Set by reconcile() when it dropped an answer for another child.
    std::atomic<bool> refetch_{false};
    std::atomic<bool> stopping_{false};
    // The client's own thread for startRefresh().
    std::unique_ptr<Dispatcher> tasks_;
};

}  // namespace mirelane
