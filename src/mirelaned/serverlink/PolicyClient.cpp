#include "mirelaned/serverlink/PolicyClient.h"

#include <future>

#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/identity/Base64.h"
#include "MirelaneApple/policy/RuleMutations.h"
#include "MirelaneApple/wire/PolicyResponse.h"
#include "MirelanePlatform/base/Dispatch.h"
#include "MirelanePlatform/base/HTTPClient.h"
#include "MirelanePlatform/base/ServerURL.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "mirelaned/channel/RuleAckSending.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/OpLog.h"
#include "mirelaned/http/HTTPText.h"

namespace mirelane {

namespace {

const SystemLogger& clientLog() {
    static const SystemLogger log("local.mirelane.daemon", "policy-client");
    return log;
}

// The first eight characters of the kid id (whole UTF-8 sequences), for the
// diagnostic lines.
std::string kid8(const std::string& kid) {
    std::size_t end = 0;
    for (int n = 0; n < 8 && end < kid.size(); ++n) {
        ++end;
        while (end < kid.size() && (static_cast<unsigned char>(kid[end]) & 0xC0) == 0x80) ++end;
    }
    return kid.substr(0, end);
}

// The first 200 bytes of a body as text, or "<non-utf8>".
std::string bodyPrefix(const std::string& body) {
    const std::string prefix = body.substr(0, 200);
    return httptext::isValidUTF8(prefix) ? prefix : "<non-utf8>";
}

std::string percentEncode(std::string_view text, std::string_view kept) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (alnum || kept.find(ch) != std::string_view::npos) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

}  // namespace

std::string PolicyClient::percentEncodeQueryValue(std::string_view text) {
    // A query's characters without the four that would end or split a value.
    return percentEncode(text, "-._~!$'()*,;:@/");
}

std::string PolicyClient::percentEncodePathSegment(std::string_view text) { return percentEncode(text, "-._~"); }

PolicyClient::PolicyClient(DaemonState& state) : PolicyClient(state, Options{}) {}

PolicyClient::PolicyClient(DaemonState& state, Options options)
    : state_(state),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &Clock::system()),
      tasks_(std::make_unique<Dispatcher>(1)) {
    if (options_.baseURL.empty()) options_.baseURL = productServerBaseURL();
}

PolicyClient::~PolicyClient() {
    stopping_.store(true);
    tasks_.reset();  // stops the thread; a fetch in flight is abandoned
}

void PolicyClient::diag(const std::string& line) { diagLog(options_.opLog ? *options_.opLog : OpLog::shared(), line); }

void PolicyClient::diagQuoting(const std::string& line) {
    diagLogQuoting(options_.opLog ? *options_.opLog : OpLog::shared(), line);
}

void PolicyClient::startRefresh() {
    if (stopping_.load() || !tryBeginRefresh()) return;
    tasks_->post([this] { refresh(); });
}

void PolicyClient::refresh() {
    fetchAndReconcile();
    inflight_.store(false);
    // An answer dropped because the child changed: one fetch for the new child.
    if (refetch_.exchange(false)) startRefresh();
}

void PolicyClient::fetchPolicy() {
    // 1.-2. Who the child is, and the key that signs.
    const auto [kidId, hasKey, since] = state_.read([](const DaemonState::Fields& f) {
        return std::tuple{f.kidId.value_or(""), f.keyPair.has_value(), f.policyVersion};
    });
    if (kidId.empty()) {
        clientLog().debug("skip fetch: kidId not yet known (waiting for smp_paired or device_state)");
        diag("PolicyClient: fetch skipped \u2014 kidId not set (waiting for device_state/smp_paired)");
        return;
    }
    const std::string kid = kid8(kidId);
    // 3.-4. The signed text carries the timestamp the query carries; the
    // private key never leaves the state.
    const std::string sinceText = std::to_string(since);
    const std::string timestamp = std::to_string(toUnixSecondsFloor(clock_->now()));
    const std::string signedText = "family:policy-read:" + kidId + ":" + timestamp;
    struct Signed {
        std::string publicKey;
        std::string signature;
    };
    const std::optional<Signed> proof = hasKey ? state_.read([&](const DaemonState::Fields& f) -> std::optional<Signed> {
        if (!f.keyPair) return std::nullopt;
        const auto signature = f.keyPair->sign(
            crypto::ByteView(reinterpret_cast<const std::uint8_t*>(signedText.data()), signedText.size()));
        return Signed{f.keyPair->publicKeyBase64(), base64::encode(std::span<const std::uint8_t>(signature))};
    }) : std::nullopt;
    if (!proof) {
        clientLog().debug("skip fetch: keyPair not loaded");
        diag("PolicyClient: fetch skipped \u2014 keyPair not loaded kid=" + kid + "\u2026");
        return;
    }

    // 5. The URL: the kid id as one path segment (signed raw).
    const std::string url = options_.baseURL + "/api/v1/policy/" + percentEncodePathSegment(kidId) +
                            "?public_key=" + percentEncodeQueryValue(proof->publicKey) +
                            "&timestamp=" + timestamp + "&signature=" +
                            percentEncodeQueryValue(proof->signature) +
                            "&since_version=" + sinceText;
    if (checkServerURL(url) != ServerURLCheck::ok) {
        clientLog().error("policy URL build failed");
        diag("PolicyClient: URL build failed kid=" + kid + "\u2026 since=" + sinceText);
        return;
    }

    // 6.-9.
    HTTPClient::Request request;
    request.url = url;
    request.connectTimeout = options_.timeout;
    request.totalTimeout = options_.timeout;
    request.maxBodyBytes = 16u << 20;
    request.cancelled = [this] { return stopping_.load(); };
    const HTTPClient::Result result = HTTPClient::send(request);
    if (!result) {
        clientLog().error("fetch failed: " + result.error().description);
        diag("PolicyClient: fetch failed kid=" + kid + "\u2026 since=" + sinceText +
                " error=" + result.error().description);
        return;
    }
    const std::string& body = result->body;
    if (result->status < 200 || result->status > 299) {
        clientLog().error("policy GET status=" + std::to_string(result->status) +
                          " body=" + (httptext::isValidUTF8(body) ? body : std::string()));
        diagQuoting("PolicyClient: GET non-2xx kid=" + kid + "\u2026 since=" + sinceText +
                " status=" + std::to_string(result->status) + " body=" + bodyPrefix(body));
        return;
    }

    // 10.-13.
    auto decoded = wireJSONDecoder().decode<PolicyResponse>(body);
    if (!decoded) {
        const std::string why = decoded.error().text();
        clientLog().error("decode failed: " + why);
        diagQuoting("PolicyClient: decode failed kid=" + kid + "\u2026 since=" + sinceText + " error=" + why +
                " body=" + bodyPrefix(body));
        return;
    }
    if (decoded->notModified.value_or(false)) {
        const std::string current = std::to_string(decoded->version.value_or(-1));
        clientLog().debug("policy unchanged at version=" + current);
        diag("PolicyClient: notModified kid=" + kid + "\u2026 since=" + sinceText + " current=" + current);
        return;
    }
    if (!decoded->version || !decoded->rules) {
        clientLog().error("policy response missing version/rules");
        diag("PolicyClient: response missing version/rules kid=" + kid + "\u2026 since=" + sinceText);
        return;
    }
    // A host no DNS name can be would be written to the policy files and
    // match nothing: the rules naming one are left out, the rest taken (a
    // refusal of the whole answer kept the old rules and version, and every
    // later pull was refused the same way).
    std::vector<PolicyRule> kept;
    std::vector<std::string> leftOut;
    kept.reserve(decoded->rules->size());
    for (PolicyRule& rule : *decoded->rules) {
        if (auto problem = RuleMutations::ruleHostProblem(rule)) leftOut.push_back(std::move(*problem));
        else kept.push_back(std::move(rule));
    }
    if (!leftOut.empty()) {
        std::string why;
        for (const auto& problem : leftOut) why += (why.empty() ? "" : "; ") + problem;
        clientLog().error("policy rules left out: " + why);
        diagQuoting("PolicyClient: left out " + std::to_string(leftOut.size()) + " rule(s) kid=" + kid +
                    "\u2026 since=" + sinceText + " \u2014 " + why);
    }
    // Hosts as the filter compares them, whatever form the server sent.
    Answer answer{RuleMutations::withASCIIHosts(std::move(kept)), *decoded->version, kidId, since, std::move(leftOut)};
    const auto tellParents = [this](const Answer& applied) {
        if (applied.leftOut.empty() || !options_.ruleAcks) return;
        options_.ruleAcks->sendRuleAck(std::nullopt, "policy_snapshot", "ok",
                                       leftOutSummary(applied.version, applied.leftOut), std::nullopt, std::nullopt);
    };
    if (!options_.runOnMain) {
        if (reconcile(answer)) tellParents(answer);
        return;
    }
    // Shared: the main loop may run it after this fetch has given up waiting.
    auto shared = std::make_shared<const Answer>(std::move(answer));
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> finished = done->get_future();
    options_.runOnMain([this, done, shared] { done->set_value(!stopping_.load() && reconcile(*shared)); });
    // The main loop may be ending: never wait past the client's own end.
    while (finished.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
        if (stopping_.load()) return;
    // Told from the fetch's thread: the report waits for the channel.
    if (finished.get()) tellParents(*shared);
}

std::string PolicyClient::leftOutSummary(std::int64_t version, const std::vector<std::string>& leftOut) {
    std::string summary = "Rules updated to version " + std::to_string(version) + ", without " +
                          std::to_string(leftOut.size()) + (leftOut.size() == 1 ? " rule" : " rules") +
                          " naming a host that can't be a website's name:";
    for (const auto& problem : leftOut) summary += "\n" + problem;
    return summary;
}

bool PolicyClient::reconcile(const Answer& answer) {
    const std::string kid = kid8(answer.kidId);
    struct Outcome {
        bool dropped = false;
        std::size_t before = 0;
    };
    const Outcome outcome = state_.underEditLock([&] {
        // 1.-2. In the one update that checks the child, so no change of
        // child can slip between the check and the replacement.
        std::vector<PolicyRule> previousRules;
        std::int64_t previousVersion = 0;
        const bool sameKid = state_.update([&](DaemonState::Fields& f) {
            if (f.kidId.value_or("") != answer.kidId) return false;
            previousRules = std::exchange(f.rules, answer.rules);
            previousVersion = std::exchange(f.policyVersion, answer.version);
            return true;
        });
        if (!sameKid) return Outcome{true, 0};
        // 3. Nothing stands in memory that is not on disk: a failed save
        // puts the rules and the version back, and the next pull tries again.
        if (!state_.saveState()) {
            state_.update([&](DaemonState::Fields& f) {
                f.rules = previousRules;
                f.policyVersion = previousVersion;
            });
        }
        // 4.
        state_.syncPolicyToDisk();
        return Outcome{false, previousRules.size()};
    });
    if (outcome.dropped) {
        diag("PolicyClient: dropped \u2014 kid changed during fetch kid=" + kid + "\u2026");
        refetch_.store(true);
        return false;
    }
    // 5.-6.
    state_.closeTabsNowBlocked();
    state_.evaluateScreenTime();
    // 7.-8.
    const std::string counts = std::to_string(outcome.before) + " \u2192 " + std::to_string(answer.rules.size());
    clientLog().info("policy reconciled: rules " + counts + " at version=" + std::to_string(answer.version));
    diag("PolicyClient: reconciled kid=" + kid + "\u2026 since=" + std::to_string(answer.sinceVersion) +
            " current=" + std::to_string(answer.version) + " rules " + counts);
    return true;
}

}  // namespace mirelane
