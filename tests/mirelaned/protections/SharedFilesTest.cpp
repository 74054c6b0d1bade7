// The support folder, the shared files, the neutral policies and the event
// log append.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "ProtectionsWorld.h"

namespace mirelane {
namespace {

using nlohmann::json;
using testing::ProtectionsWorld;
using testing::modeOf;
using testing::writeFile;

TEST(SharedFiles, NeutralPoliciesHoldExactlyTheTenKeysAndAreAnnounced) {
    ProtectionsWorld w;
    ASSERT_TRUE(w.protections.writeNeutralPolicies());
    const auto policy = json::parse(testing::fileContents(SystemProtections::supportDir() / "policy.json"));
    const auto es = json::parse(testing::fileContents(SystemProtections::supportDir() / "es_policy.json"));
    EXPECT_EQ(policy, (json{{"blockedDomains", json::array()},
                            {"blockedCategories", json::array()},
                            {"blockedAppTeamIds", json::array()},
                            {"competitionMode", false},
                            {"dormantMode", true},
                            {"allowedDomains", json::array()}}));
    EXPECT_EQ(es, (json{{"blockedTeamIds", json::array()},
                        {"tamperProtection", false},
                        {"dormantMode", true},
                        {"blockedBrowserBundleIds", json::array()}}));
    EXPECT_EQ(modeOf(SystemProtections::supportDir() / "policy.json"), 0644u);
    EXPECT_EQ(modeOf(SystemProtections::supportDir() / "es_policy.json"), 0644u);
    EXPECT_EQ(w.notify.posts(), (std::vector<std::string>{"local.mirelane.policy.changed"}));
}

TEST(SharedFiles, NeutralPoliciesThatCannotBeWrittenAreNotAnnounced) {
    ProtectionsWorld w;
    // A file where the folder should be: no write succeeds, root or not.
    std::filesystem::remove_all(SystemProtections::supportDir());
    writeFile(SystemProtections::supportDir(), "not a folder");
    const auto written = w.protections.writeNeutralPolicies();
    ASSERT_FALSE(written);
    EXPECT_FALSE(written.error().text.empty());
    EXPECT_TRUE(w.notify.posts().empty());
}

TEST(SharedFiles, TheSupportFolderIsMadeOnceAndSharedFilesArePlainNames) {
    ProtectionsWorld w;
    std::filesystem::remove_all(SystemProtections::supportDir());
    const mode_t old = ::umask(077);
    ASSERT_TRUE(w.protections.ensureSupportDirectory());
    ::umask(old);
    EXPECT_EQ(modeOf(SystemProtections::supportDir()), 0755u);
    ::chmod(SystemProtections::supportDir().c_str(), 0700);
    ASSERT_TRUE(w.protections.ensureSupportDirectory());
    EXPECT_EQ(modeOf(SystemProtections::supportDir()), 0700u) << "an existing folder is left as it is";

    ASSERT_TRUE(w.protections.writeSharedFile("{}", "policy.json"));
    EXPECT_EQ(testing::fileContents(SystemProtections::supportDir() / "policy.json"), "{}");
    EXPECT_EQ(modeOf(SystemProtections::supportDir() / "policy.json"), 0644u);
    for (const char* bad : {"", ".", "..", "../escape.json", "a/b.json"}) {
        const auto r = w.protections.writeSharedFile("{}", bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().text, "writeSharedFile: not a file name: " + std::string(bad));
    }
    EXPECT_FALSE(std::filesystem::exists(w.root.path() / "Library/Application Support/escape.json"));
}

TEST(SharedFiles, AppendEventCreatesAPrivateLogWithExactlyTheLine) {
    ProtectionsWorld w;
    std::filesystem::remove_all(SystemProtections::supportDir());
    const std::string first = R"({"t":1767225600,"cat":"dns","kind":"tamper","target":"Wi-Fi"})" "\n";
    const std::string second = R"({"t":1767225601,"cat":"vpn","kind":"block"})" "\n";
    ASSERT_TRUE(w.protections.appendEvent(first));
    EXPECT_EQ(testing::fileContents(w.protections.eventsPath()), first);
    EXPECT_EQ(modeOf(w.protections.eventsPath()), 0600u);
    if (::geteuid() == 0) {
        struct stat st {};
        ASSERT_EQ(::stat(w.protections.eventsPath().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
    }
    ::chmod(w.protections.eventsPath().c_str(), 0644);
    ASSERT_TRUE(w.protections.appendEvent(second));
    EXPECT_EQ(testing::fileContents(w.protections.eventsPath()), first + second);
    EXPECT_EQ(modeOf(w.protections.eventsPath()), 0600u) << "made private again";

    // No folder can be made: false, and the reason in the log.
    std::vector<std::string> logged;
    SystemLog::setSinkForTesting([&](const SystemLogRecord& r) {
        if (r.category == "SystemProtections") logged.push_back(r.message);
    });
    std::filesystem::remove_all(SystemProtections::supportDir());
    writeFile(SystemProtections::supportDir().parent_path() / "Mirelane", "not a folder");
    EXPECT_FALSE(w.protections.appendEvent(first));
    SystemLog::setSinkForTesting({});
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].starts_with("appendEvent failed: ")) << logged[0];
}

// True once every other thread of this process was seen asleep twice in a
// row, a few milliseconds apart; false if they stay busy for five seconds.
bool otherThreadsFallAsleep() {
    const std::string self = std::to_string(::gettid());
    const auto allAsleep = [&] {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            if (task.path().filename() == self) continue;
            const std::string stat = testing::fileContents(task.path() / "stat");
            const auto name = stat.rfind(')');
            if (name == std::string::npos || name + 2 >= stat.size() || stat[name + 2] != 'S') return false;
        }
        return true;
    };
    int quiet = 0;
    for (int tries = 0; tries < 1000 && quiet < 2; ++tries) {
        quiet = allAsleep() ? quiet + 1 : 0;
        ::usleep(5000);
    }
    return quiet == 2;
}

// Four processes append through appendEvent while a fifth keeps moving the
// log's content aside under the rewrite lock, as a trim does: every line
// ends up either in what was moved aside or in the log, whole, once.
TEST(SharedFiles, ConcurrentAppendsFromSeveralProcessesSurviveARotation) {
    ProtectionsWorld w;
    constexpr int kWriters = 4;
    constexpr int kLines = 300;
    const auto log = w.protections.eventsPath();
    const auto archive = w.root.path() / "archive";
    const auto stop = w.root.path() / "stop";
    // A forked child inherits every lock as it stood at the fork. The world's
    // worker threads may still be starting (and allocating) then, and under
    // AddressSanitizer a child caught so hangs in its first allocation: the
    // forks wait until the workers sleep.
    ASSERT_TRUE(otherThreadsFallAsleep());
    // The rotator starts first and keeps going until every writer is done.
    const pid_t rotator = ::fork();
    ASSERT_GE(rotator, 0);
    if (rotator == 0) {
        int moved = 0;
        while (!std::filesystem::exists(stop)) {
            (void)files::withExclusiveLock(log, [&] {
                auto content = files::readFile(log);
                if (!content || content->empty()) return;
                auto f = files::UniqueFd(::open(archive.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600));
                (void)files::writeAll(f.get(), *content);
                (void)files::writeFileAtomically(log, "", 0600);
                ++moved;
            });
            ::usleep(500);
        }
        ::_exit(moved > 0 ? 0 : 2);
    }
    std::vector<pid_t> children;
    for (int writer = 0; writer < kWriters; ++writer) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failures = 0;
            for (int i = 0; i < kLines; ++i) {
                const std::string line = R"({"t":)" + std::to_string(i) + R"(,"cat":"writer)" + std::to_string(writer) +
                                         R"(","kind":"block","detail":")" + std::string(200, 'x') + "\"}\n";
                failures += !w.protections.appendEvent(line);
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    writeFile(stop, "");
    int status = 0;
    ASSERT_EQ(::waitpid(rotator, &status, 0), rotator);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the log was never rotated";

    const std::string all = testing::fileContents(archive) + testing::fileContents(log);
    std::map<std::string, std::set<std::int64_t>> seen;
    std::size_t lines = 0;
    std::size_t start = 0;
    while (start < all.size()) {
        const auto lf = all.find('\n', start);
        ASSERT_NE(lf, std::string::npos) << "a torn last line";
        const auto event = json::parse(all.substr(start, lf - start), nullptr, false);
        ASSERT_TRUE(event.is_object()) << "a torn line at byte " << start;
        ASSERT_TRUE(seen[event["cat"].get<std::string>()].insert(event["t"].get<std::int64_t>()).second)
            << "a line twice";
        ++lines;
        start = lf + 1;
    }
    EXPECT_EQ(lines, static_cast<std::size_t>(kWriters * kLines));
    for (int writer = 0; writer < kWriters; ++writer)
        EXPECT_EQ(seen["writer" + std::to_string(writer)].size(), static_cast<std::size_t>(kLines));
}

}  // namespace
}  // namespace mirelane
