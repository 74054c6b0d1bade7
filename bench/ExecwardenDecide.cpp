// The exec guard's decisions: open and exec messages over a million paths
// (identities from an in-memory signer), while another thread swaps the
// policy a thousand times a second. Reference, run in the same binary over the
// same paths: a bare loop over the six protected-path prefixes, the least any
// open decision must do. Each decision benchmark reports ns_per_decision
// (target: under 200) and its ratio to the reference.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdlib.h>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Execwarden/Execwarden.h"
#include "MirelaneApple/policy/ESPolicy.h"
#include "MirelanePlatform/AppGroup.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "MirelaneSharedCore/EventLog.h"

using namespace mirelane;
using namespace mirelane::execwarden;

namespace {

constexpr std::size_t kPaths = 1'000'000;

struct SandboxRoot {
    SandboxRoot() {
        std::string templ = (std::filesystem::temp_directory_path() / "mirelane-bench-XXXXXX").string();
        if (!::mkdtemp(templ.data())) std::abort();
        path = templ;
        Paths::setRootForTesting(path);
        std::filesystem::create_directories(Paths::appSupport());
        // Denials log; the bench measures the decision, not syslog.
        SystemLog::setSinkForTesting([](const SystemLogRecord&) {});
    }
    ~SandboxRoot() {
        SystemLog::setSinkForTesting({});
        Paths::setRootForTesting({});
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
};

// Identities held in memory, looked up by path: the decision without file I/O.
class MemorySigning final : public CodeSigning {
public:
    std::optional<CodeSigningIdentity> identityOfFile(std::string_view path) const override {
        auto it = table.find(path);
        if (it == table.end()) return std::nullopt;
        return it->second;
    }
    // Launch and open decisions never ask for a process by its token.
    std::optional<ProcessSigningInfo> infoForAuditToken(std::span<const std::uint8_t>) const override {
        return std::nullopt;
    }
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, CodeSigningIdentity, Hash, std::equal_to<>> table;
};

// One path in a hundred is protected (opens) or blocked (launches); the rest
// are the ordinary traffic the handlers must wave through quickly.
std::vector<std::string> openPaths(const std::string& root) {
    std::vector<std::string> out;
    out.reserve(kPaths);
    for (std::size_t i = 0; i < kPaths; ++i) {
        if (i % 100 == 0) {
            out.push_back(root + "/Library/Application Support/Mirelane/state-" + std::to_string(i % 97) + ".json");
        } else {
            out.push_back(root + "/Users/kid/Documents/project-" + std::to_string(i % 1000) + "/file-" +
                          std::to_string(i) + ".txt");
        }
    }
    return out;
}

std::vector<std::string> execPaths(const std::string& root, MemorySigning& signing) {
    std::vector<std::string> out;
    out.reserve(kPaths);
    for (std::size_t i = 0; i < kPaths; ++i) {
        const std::string name = "App" + std::to_string(i % 5000);
        out.push_back(root + "/Applications/" + name + ".app/Contents/MacOS/" + name);
        if (i < 5000) {
            signing.table[out.back()] = CodeSigningIdentity{
                .teamId = (i % 100 == 0) ? "BLOCKED" + std::to_string(i % 7) : "TEAM" + std::to_string(i % 300),
                .signingId = "com.example." + name,
                .platformBinary = false};
        }
    }
    return out;
}

// Puts one of two decoded policies in force every millisecond until stopped.
class PolicySwapper {
public:
    explicit PolicySwapper(Execwarden& warden) : warden_(warden) {
        std::vector<std::string> blocked;
        for (int i = 0; i < 7; ++i) blocked.push_back("BLOCKED" + std::to_string(i));
        policies_[0].blockedTeamIds = blocked;
        policies_[0].tamperProtection = true;
        policies_[1] = policies_[0];
        policies_[1].blockedBrowserBundleIds = std::vector<std::string>{"org.mozilla.firefox"};
        policies_[1].lockdownAllowlist = std::vector<std::string>{"X"};
        warden_.applyPolicy(policies_[0], "bench");
        thread_ = std::thread([this] {
            auto next = std::chrono::steady_clock::now();
            for (std::size_t i = 1; !stop_.load(); ++i) {
                warden_.applyPolicy(policies_[i % 2], "bench");
                swaps_.fetch_add(1);
                next += std::chrono::milliseconds(1);
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~PolicySwapper() {
        stop_ = true;
        thread_.join();
    }
    std::uint64_t swaps() const { return swaps_.load(); }

private:
    Execwarden& warden_;
    ESPolicy policies_[2];
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> swaps_{0};
    std::thread thread_;
};

// The reference: each path against the six protected prefixes, nothing else.
double prefixLoopNanoseconds(const std::vector<std::string>& paths, const std::vector<std::string>& prefixes) {
    std::size_t hits = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const auto& p : paths) {
        for (const auto& prefix : prefixes) {
            if (p.starts_with(prefix)) {
                ++hits;
                break;
            }
        }
    }
    benchmark::DoNotOptimize(hits);
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
           static_cast<double>(paths.size());
}

void decide(benchmark::State& state, AuthKind kind) {
    SandboxRoot root;
    MemorySigning signing;
    std::uint64_t events = 0;
    Execwarden warden({.codeSigning = signing,
                       .clock = Clock::system(),
                       .ownTeamId = "MIRELANE01",
                       .appendEvent = [&events](const MirelaneEvent&) { ++events; },
                       .heartbeatLog = [](const std::string&) {},
                       .shortVersion = "1",
                       .bundleVersion = "1"},
                      ExecwardenPaths::current(AppGroup::standard()));
    warden.setClientAlive(true);
    const auto paths = kind == AuthKind::open ? openPaths(root.path.string()) : execPaths(root.path.string(), signing);
    const double referenceNs = prefixLoopNanoseconds(paths, warden.policy()->protectedPaths);

    PolicySwapper swapper(warden);
    AuthMessage message;
    message.kind = kind;
    message.openFlags = authopen::kRead | authopen::kWrite;
    message.process = AuthProcess{.pid = 700, .realUid = 501, .executable = "/usr/bin/python3", .teamId = std::nullopt,
                                  .platformBinary = false};
    message.path = std::string();
    std::size_t i = 0;
    std::uint64_t denied = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        message.path->assign(paths[i]);
        if (++i == paths.size()) i = 0;
        AuthResponder responder(kind, {});
        warden.handleESMessage(message, responder);
        if (!responder.answered()) std::abort();  // every message gets its answer
        benchmark::DoNotOptimize(responder);
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double ns = elapsed * 1e9 / static_cast<double>(state.iterations());
    denied = events;
    state.counters["ns_per_decision"] = ns;
    state.counters["reference_ns"] = referenceNs;
    state.counters["ratio_vs_prefix_loop"] = ns / referenceNs;
    state.counters["under_200ns"] = ns < 200 ? 1 : 0;
    state.counters["policy_swaps_per_s"] = static_cast<double>(swapper.swaps()) / elapsed;
    state.counters["denials"] = static_cast<double>(denied);
}

void BM_OpenDecision(benchmark::State& state) { decide(state, AuthKind::open); }
void BM_ExecDecision(benchmark::State& state) { decide(state, AuthKind::exec); }

// The reference on its own, timed by the library, over the open paths.
void BM_ProtectedPrefixLoop(benchmark::State& state) {
    SandboxRoot root;
    const auto paths = openPaths(root.path.string());
    const auto prefixes = PolicyValues::defaults(ExecwardenPaths::current(AppGroup::standard())).protectedPaths;
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& p = paths[i];
        if (++i == paths.size()) i = 0;
        bool hit = false;
        for (const auto& prefix : prefixes) {
            if (p.starts_with(prefix)) {
                hit = true;
                break;
            }
        }
        benchmark::DoNotOptimize(hit);
    }
}

}  // namespace

BENCHMARK(BM_OpenDecision)->Iterations(kPaths)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_ExecDecision)->Iterations(kPaths)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_ProtectedPrefixLoop)->Iterations(kPaths)->Unit(benchmark::kNanosecond);
