#pragma once

// A cgroup (v2) of the test's own, under the machine's hierarchy, that the
// test's process joins with everything it starts from then on: a filter
// told to record connects there (--connect-cgroup) hooks only the test's
// processes, never the machine's root cgroup. On destruction the test's
// process goes back where it was, whatever the test left running in the
// cgroup is killed, and the cgroup is removed. `path()` is empty where no
// cgroup could be made (no cgroup v2, not root).

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace mirelane::testing {

class TestCgroup {
public:
    explicit TestCgroup(const std::string& name) {
        std::optional<std::filesystem::path> root;
        std::ifstream mounts("/proc/self/mounts");
        for (std::string line; std::getline(mounts, line);) {
            std::istringstream fields(line);
            std::string device, where, type;
            if (fields >> device >> where >> type && type == "cgroup2") {
                root = where;
                break;
            }
        }
        if (!root || ::geteuid() != 0) return;
        std::ifstream mine("/proc/self/cgroup");
        for (std::string line; std::getline(mine, line);)
            if (line.rfind("0::", 0) == 0) original_ = *root / std::filesystem::path(line.substr(3)).relative_path();
        if (original_.empty()) return;
        const auto made = *root / (name + "-" + std::to_string(::getpid()));
        std::error_code error;
        std::filesystem::create_directory(made, error);
        if (error || !join(made)) {
            std::filesystem::remove(made, error);
            return;
        }
        path_ = made;
    }
    ~TestCgroup() {
        if (path_.empty()) return;
        (void)join(original_);
        std::ofstream(path_ / "cgroup.kill") << "1\n";
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::error_code error;
            if (std::filesystem::remove(path_, error) || !std::filesystem::exists(path_)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    TestCgroup(const TestCgroup&) = delete;
    TestCgroup& operator=(const TestCgroup&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The same path through the test process's root: what runs in a mount
    // namespace of its own (`ip netns exec` mounts a sysfs without the
    // cgroup hierarchy) finds it there.
    std::filesystem::path seenFromAnyMountNamespace() const {
        return std::filesystem::path("/proc") / std::to_string(::getpid()) / "root" / path_.relative_path();
    }

private:
    static bool join(const std::filesystem::path& cgroup) {
        std::ofstream procs(cgroup / "cgroup.procs");
        procs << ::getpid() << "\n";
        procs.flush();
        return static_cast<bool>(procs);
    }

    std::filesystem::path original_, path_;
};

}  // namespace mirelane::testing
