// The exec guard's decisions: open and exec messages over a million paths
// (identities from an in-memory signer), while another thread swaps the
// policy a thousand times a second. Reference, run in the same binary over the
// same paths: a bare loop over the six protected-path prefixes, the least any
// open decision must do. Each decision benchmark reports ns_per_decision
// (target: under 200) and its ratio to the reference.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <cstdlib>
#include <ctime>
#include <new>
#include <stdlib.h>
#include <string>
#include <thread>
#include <vector>

#include "BenchFolders.h"
#include "Execwarden/Execwarden.h"
#include "MirelaneApple/policy/ESPolicy.h"
#include "MirelanePlatform/AppGroup.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/sim/SimCodeSigning.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "MirelaneSharedCore/EventLog.h"

using namespace mirelane;
using namespace mirelane::execwarden;

// Heap allocations on the deciding thread while it is counting: a decision
// that allows should make none.
namespace {
thread_local bool gCountAllocations = false;
thread_local std::uint64_t gAllocations = 0;
}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    if (gCountAllocations) ++gAllocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

constexpr std::size_t kPaths = 1'000'000;
// The programs the launches name, each signed.
constexpr std::size_t kPrograms = 5000;

using bench::SandboxRoot;

// Identities held in memory, looked up by path: the decision without file I/O
// (on the Mac the message itself carries the launched program's signature).
// A small open-addressing index of hashes and entry numbers in front of the
// entries packed in one array, so a lookup touches little memory besides the
// entry it finds; identities are handed out as views sharing the table's one
// owner (no count per entry).
class MemorySigning final : public CodeSigning {
public:
    explicit MemorySigning(std::size_t capacity)
        : owner_(std::make_shared<int>(0)), index_(std::bit_ceil(capacity * 2)) {
        entries_.reserve(capacity);  // views into entries_ must stay put
    }
    void add(std::string path, CodeSigningIdentity identity) {
        const std::size_t h = std::hash<std::string_view>{}(path);
        for (std::size_t i = h & (index_.size() - 1);; i = (i + 1) & (index_.size() - 1)) {
            Slot& slot = index_[i];
            if (slot.entry == 0) {
                if (entries_.size() == entries_.capacity()) std::abort();
                entries_.push_back(Entry{std::move(path), std::move(identity)});
                slot = Slot{h, static_cast<std::uint32_t>(entries_.size())};
                return;
            }
            if (slot.hash == h && entries_[slot.entry - 1].path == path) {
                entries_[slot.entry - 1].identity = std::move(identity);
                return;
            }
        }
    }
    std::shared_ptr<const CodeSigningIdentity> identityOfFile(std::string_view path) const override {
        const std::size_t h = std::hash<std::string_view>{}(path);
        for (std::size_t i = h & (index_.size() - 1);; i = (i + 1) & (index_.size() - 1)) {
            const Slot& slot = index_[i];
            if (slot.entry == 0) return nullptr;
            if (slot.hash == h) {
                const Entry& entry = entries_[slot.entry - 1];
                if (entry.path == path) return {owner_, &entry.identity};
            }
        }
    }
    // Messages of the simulated platform carry no descriptor.
    std::shared_ptr<const CodeSigningIdentity> identityOfOpenFile(int) const override { return nullptr; }
    // Launch and open decisions never ask for a process by its token.
    std::optional<ProcessSigningInfo> infoForAuditToken(std::span<const std::uint8_t>) const override {
        return std::nullopt;
    }

private:
    struct Slot {
        std::size_t hash = 0;
        std::uint32_t entry = 0;  // 1-based; 0 marks a free slot
    };
    struct Entry {
        std::string path;
        CodeSigningIdentity identity;
    };
    std::shared_ptr<const int> owner_;
    std::vector<Slot> index_;
    std::vector<Entry> entries_;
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
        const std::string name = "App" + std::to_string(i % kPrograms);
        out.push_back(root + "/Applications/" + name + ".app/Contents/MacOS/" + name);
        if (i < kPrograms) {
            signing.add(out.back(), CodeSigningIdentity{
                .teamId = (i % 100 == 0) ? "BLOCKED" + std::to_string(i % 7) : "TEAM" + std::to_string(i % 300),
                .signingId = "com.example." + name,
                .platformBinary = false});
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

double threadCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The reference: each path against the six protected prefixes, nothing else
// (the deciding thread's processor time per path).
double prefixLoopNanoseconds(const std::vector<std::string>& paths, const std::vector<std::string>& prefixes) {
    std::size_t hits = 0;
    const double start = threadCpuSeconds();
    for (const auto& p : paths) {
        for (const auto& prefix : prefixes) {
            if (p.starts_with(prefix)) {
                ++hits;
                break;
            }
        }
    }
    benchmark::DoNotOptimize(hits);
    return (threadCpuSeconds() - start) * 1e9 / static_cast<double>(paths.size());
}

void decide(benchmark::State& state, AuthKind kind) {
    SandboxRoot root;
    MemorySigning signing(kPrograms);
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
    const double cpuStart = threadCpuSeconds();
    gAllocations = 0;
    gCountAllocations = true;
    for (auto _ : state) {
        message.path->assign(paths[i]);
        if (++i == paths.size()) i = 0;
        AuthResponder responder(kind, {});
        warden.handleESMessage(message, responder);
        if (!responder.answered()) std::abort();  // every message gets its answer
        benchmark::DoNotOptimize(responder);
    }
    gCountAllocations = false;
    const double cpu = threadCpuSeconds() - cpuStart;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double iterations = static_cast<double>(state.iterations());
    // The deciding thread's own processor time: on a shared machine the wall
    // figure also holds the time other programs took the processor away.
    const double ns = cpu * 1e9 / iterations;
    denied = events;
    state.counters["ns_per_decision"] = ns;
    state.counters["wall_ns_per_decision"] = elapsed * 1e9 / iterations;
    state.counters["reference_ns"] = referenceNs;
    state.counters["ratio_vs_prefix_loop"] = ns / referenceNs;
    state.counters["under_200ns"] = ns < 200 ? 1 : 0;
    state.counters["policy_swaps_per_s"] = static_cast<double>(swapper.swaps()) / elapsed;
    state.counters["denials"] = static_cast<double>(denied);
    // Nearly all on the one-in-a-hundred denials, which log and record.
    state.counters["allocations_per_decision"] = static_cast<double>(gAllocations) / iterations;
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

// Launch decisions whose identities come from the simulated platform's own
// signer-table backend: real program files under the root, each program's
// digest cached by its file's stamp. Reference: one bare lstat of each path,
// the least a lookup that notices a replaced file can do.
void BM_ExecDecisionSignerTable(benchmark::State& state) {
    constexpr std::size_t kFiles = 500;
    SandboxRoot root;
    nlohmann::json table = nlohmann::json::object();
    std::vector<std::string> programs;
    for (std::size_t i = 0; i < kFiles; ++i) {
        const std::string name = "App" + std::to_string(i);
        const auto path = root.path / ("Applications/" + name + ".app/Contents/MacOS/" + name);
        std::filesystem::create_directories(path.parent_path());
        std::FILE* f = std::fopen(path.c_str(), "w");
        if (!f) std::abort();
        std::fprintf(f, "program %zu\n", i);
        std::fclose(f);
        table[*SimCodeSigning::contentDigest(path)] = {
            {"teamId", (i % 100 == 0) ? "BLOCKED" + std::to_string(i % 7) : "TEAM" + std::to_string(i % 300)},
            {"signingId", "com.example." + name}};
        programs.push_back(path.string());
    }
    const auto tablePath = root.path / "code-signers.json";
    {
        std::FILE* f = std::fopen(tablePath.c_str(), "w");
        if (!f) std::abort();
        const std::string text = table.dump();
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    SimCodeSigning signing(tablePath);
    Execwarden warden({.codeSigning = signing,
                       .clock = Clock::system(),
                       .ownTeamId = "MIRELANE01",
                       .appendEvent = [](const MirelaneEvent&) {},
                       .heartbeatLog = [](const std::string&) {},
                       .shortVersion = "1",
                       .bundleVersion = "1"},
                      ExecwardenPaths::current(AppGroup::standard()));
    warden.setClientAlive(true);

    const double refStart = threadCpuSeconds();
    std::size_t present = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(state.max_iterations); ++i) {
        struct stat st {};
        present += ::lstat(programs[i % kFiles].c_str(), &st) == 0;
    }
    benchmark::DoNotOptimize(present);
    const double referenceNs = (threadCpuSeconds() - refStart) * 1e9 / static_cast<double>(state.max_iterations);

    PolicySwapper swapper(warden);
    AuthMessage message;
    message.kind = AuthKind::exec;
    message.process = AuthProcess{.pid = 700, .realUid = 501, .executable = "/usr/bin/python3", .teamId = std::nullopt,
                                  .platformBinary = false};
    message.path = std::string();
    std::size_t i = 0;
    const double cpuStart = threadCpuSeconds();
    for (auto _ : state) {
        message.path->assign(programs[i]);
        if (++i == programs.size()) i = 0;
        AuthResponder responder(AuthKind::exec, {});
        warden.handleESMessage(message, responder);
        if (!responder.answered()) std::abort();
        benchmark::DoNotOptimize(responder);
    }
    const double ns = (threadCpuSeconds() - cpuStart) * 1e9 / static_cast<double>(state.iterations());
    state.counters["ns_per_decision"] = ns;
    state.counters["reference_lstat_ns"] = referenceNs;
    state.counters["ratio_vs_lstat"] = ns / referenceNs;
}

}  // namespace

BENCHMARK(BM_OpenDecision)->Iterations(kPaths)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_ExecDecision)->Iterations(kPaths)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_ProtectedPrefixLoop)->Iterations(kPaths)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_ExecDecisionSignerTable)->Iterations(50'000)->Unit(benchmark::kNanosecond);
