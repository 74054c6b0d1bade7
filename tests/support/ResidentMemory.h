#pragma once

// Resident memory of a process, for tests that bound what a hostile peer can
// make the system hold: the current resident set of a process (this one by
// default) and a sampler that keeps the highest value seen while it runs.

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

namespace mirelane::testing {

// VmRSS of the process in bytes; 0 when it cannot be read (the process is gone).
inline std::uint64_t residentBytes(pid_t pid = 0) {
    std::ifstream status(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;  // "VmRSS:  1234 kB"
    }
    return 0;
}

// Samples a process's resident set every few milliseconds until destroyed or
// stopped; peak() is the highest value seen, baseline() the first.
class ResidentPeak {
public:
    explicit ResidentPeak(pid_t pid = 0) : pid_(pid), baseline_(residentBytes(pid)), peak_(baseline_) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                sample();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~ResidentPeak() { stop(); }
    ResidentPeak(const ResidentPeak&) = delete;
    ResidentPeak& operator=(const ResidentPeak&) = delete;

    void stop() {
        if (thread_.joinable()) {
            stop_.store(true);
            thread_.join();
            sample();
        }
    }
    std::uint64_t baseline() const { return baseline_; }
    std::uint64_t peak() const { return peak_.load(); }
    // How far above the baseline the process went, in bytes.
    std::uint64_t growth() const { return peak() > baseline_ ? peak() - baseline_ : 0; }

private:
    void sample() {
        const std::uint64_t now = residentBytes(pid_);
        std::uint64_t seen = peak_.load();
        while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
        }
    }

    pid_t pid_;
    std::uint64_t baseline_;
    std::atomic<std::uint64_t> peak_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

inline constexpr std::uint64_t kMiB = 1ull << 20;

// The sanitizers keep shadow memory and quarantines of their own, which grow
// with every allocation: a bound on the resident set holds only in a plain
// build, where it is asserted.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentBoundsApply = false;
#else
inline constexpr bool kResidentBoundsApply = true;
#endif

// Expects the sampled growth to stay below `bound` (in a plain build).
inline void expectGrowthBelow(const ResidentPeak& memory, std::uint64_t bound) {
    if (!kResidentBoundsApply) return;
    EXPECT_LT(memory.growth(), bound) << "grew by " << memory.growth() / kMiB << " MiB (peak "
                                      << memory.peak() / kMiB << " MiB)";
}

}  // namespace mirelane::testing
