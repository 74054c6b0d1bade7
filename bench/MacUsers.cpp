// The Mac's account list as the wizard reads it: through a stand-in dscl
// script answering 20 accounts (one spawn per question, as on the Mac)
// against as many spawns of /bin/true, so the ratio is the parsing and the
// script's own work over the bare process cost; and the Linux backend's
// answers against one bare getpwent pass.

#include <benchmark/benchmark.h>

#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "Mirelane/core/AppLog.h"
#include "Mirelane/core/MacUsers.h"
#include "MirelanePlatform/DirectoryTool.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/linux/LinuxAccountAdmin.h"

using namespace mirelane;

namespace {

constexpr int kAccounts = 20;

// A dscl that knows kAccounts accounts, the first two administrators.
std::filesystem::path fakeDscl() {
    static const std::filesystem::path script = [] {
        const auto path = std::filesystem::temp_directory_path() / ("bench-dscl-" + std::to_string(::getpid()));
        std::ofstream out(path);
        out << "#!/bin/sh\n"
               "case \"$2 $3\" in\n"
               "  '-list /Users') i=0; while [ $i -lt " << kAccounts << " ]; do echo user$i; i=$((i+1)); done ;;\n"
               "  '-read /Groups/admin') echo 'GroupMembership: root user0 user1' ;;\n"
               "  -read*) u=${3#/Users/}; case \"$4\" in UserShell) echo 'UserShell: /bin/zsh' ;;\n"
               "            RealName) echo \"RealName: Name-$u\" ;; esac ;;\n"
               "  *) exit 64 ;;\n"
               "esac\n";
        out.close();
        ::chmod(path.c_str(), 0755);
        return path;
    }();
    return script;
}

class ScriptAccounts final : public AccountAdmin {
public:
    std::expected<void, std::string> create(const NewAccount&) override { return std::unexpected("unused"); }
    std::expected<void, std::string> demote(const std::string&) override { return std::unexpected("unused"); }
    bool exists(const std::string&) override { return false; }
    std::optional<std::vector<std::string>> admins() override { return std::nullopt; }
    DirectoryToolRun directoryTool(const std::vector<std::string>& arguments) override {
        return runDirectoryTool(ProcessRunner::shared(), fakeDscl().string(), arguments);
    }
};

AppLog& benchLog() {
    static AppLog log(std::filesystem::temp_directory_path() / ("bench-macusers-" + std::to_string(::getpid()) + ".log"));
    return log;
}

void BM_EnumerateThroughScript(benchmark::State& state) {
    ScriptAccounts accounts;
    for (auto _ : state) {
        const auto users = enumerateMacUsers(accounts, benchLog());
        if (users.size() != static_cast<std::size_t>(kAccounts)) {
            state.SkipWithError("the script's accounts were not listed");
            return;
        }
        benchmark::DoNotOptimize(users.data());
    }
}
BENCHMARK(BM_EnumerateThroughScript)->UseRealTime()->Unit(benchmark::kMillisecond);

// The reference: as many spawns as the enumeration makes (list, group, and
// two questions per account), of a program that does nothing.
void BM_BareSpawns(benchmark::State& state) {
    ProcessRequest request;
    request.argv = {"/bin/true"};
    for (auto _ : state) {
        for (int i = 0; i < 2 + 2 * kAccounts; ++i) {
            auto result = ProcessRunner::shared().run(request);
            benchmark::DoNotOptimize(result);
        }
    }
}
BENCHMARK(BM_BareSpawns)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EnumerateLinuxBackend(benchmark::State& state) {
    LinuxAccountAdmin accounts(ProcessRunner::shared());
    for (auto _ : state) benchmark::DoNotOptimize(enumerateMacUsers(accounts, benchLog()));
}
BENCHMARK(BM_EnumerateLinuxBackend);

// The reference: one walk of the password database.
void BM_BareGetpwent(benchmark::State& state) {
    for (auto _ : state) {
        std::size_t n = 0;
        ::setpwent();
        while (const passwd* entry = ::getpwent()) n += entry->pw_name[0] != 0;
        ::endpwent();
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_BareGetpwent);

}  // namespace
