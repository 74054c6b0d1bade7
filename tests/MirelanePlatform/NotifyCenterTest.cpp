#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MirelanePlatform/base/Dispatch.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/linux/LinuxNotifyCenter.h"
#include "MirelanePlatform/sim/SimNotifyCenter.h"
#include "support/SystemLogCapture.h"
#include "support/TempRoot.h"

using namespace mirelane;
using namespace std::chrono_literals;

namespace {

// Counts the calls of one observer and lets a test wait for them.
class Heard {
public:
    std::function<void()> callback() {
        return [this] {
            std::lock_guard lock(mutex_);
            ++count_;
            changed_.notify_all();
        };
    }
    // Waits until at least n calls arrived (or the time is up); the count.
    int waitFor(int n, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return count_ >= n; });
        return count_;
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// Lets every item already queued on `queue` run.
void drain(SerialQueue& queue) { queue.sync([] {}); }

}  // namespace

TEST(NotifyCenter, AcceptsOnlyPlainNames) {
    for (std::string_view good : {"local.mirelane.policy.changed", "a", "local.mirelane.lockdown.changed"})
        EXPECT_TRUE(NotifyCenter::isValidName(good)) << good;
    for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                                 std::string_view(".hidden"), std::string_view("a/b"), std::string_view("../x"),
                                 std::string_view("a\0b", 3)})
        EXPECT_FALSE(NotifyCenter::isValidName(bad)) << bad;
    EXPECT_FALSE(NotifyCenter::isValidName(std::string(256, 'a')));
}

TEST(SimNotifyCenter, DeliversEachPostToTheObserversOfItsNameOnTheirQueues) {
    SimNotifyCenter center;
    SerialQueue queueA("test.notify.a"), queueB("test.notify.b");
    Heard a, b, other;
    bool onQueueA = false;
    auto obsA = center.observe("local.mirelane.policy.changed", queueA, [&, cb = a.callback()] {
        onQueueA = queueA.isCurrent();
        cb();
    });
    auto obsB = center.observe("local.mirelane.policy.changed", queueB, b.callback());
    auto obsOther = center.observe("local.mirelane.lockdown.changed", queueB, other.callback());
    ASSERT_TRUE(obsA && obsB && obsOther);

    EXPECT_TRUE(center.post("local.mirelane.policy.changed"));
    EXPECT_EQ(a.waitFor(1), 1);
    EXPECT_EQ(b.waitFor(1), 1);
    drain(queueB);
    EXPECT_EQ(other.count(), 0);
    EXPECT_TRUE(onQueueA);
    EXPECT_EQ(center.postCount("local.mirelane.policy.changed"), 1u);
    EXPECT_EQ(center.posts(), std::vector<std::string>{"local.mirelane.policy.changed"});

    EXPECT_FALSE(center.post("a/b"));
    EXPECT_EQ(center.observe("../x", queueA, [] {}), nullptr);
}

TEST(SimNotifyCenter, AnEndedObservationHearsNothingMore) {
    SimNotifyCenter center;
    SerialQueue queue("test.notify.end");
    Heard heard;
    auto observation = center.observe("n", queue, heard.callback());
    center.post("n");
    EXPECT_EQ(heard.waitFor(1), 1);
    // Queued but not yet run when the observation ends: dropped.
    std::mutex gate;
    std::unique_lock hold(gate);
    queue.async([&] { std::lock_guard wait(gate); });
    center.post("n");
    observation.reset();
    hold.unlock();
    drain(queue);
    center.post("n");
    drain(queue);
    EXPECT_EQ(heard.count(), 1);
}

TEST(SimNotifyCenter, AnObservationMayEndItselfAndOutliveItsCenter) {
    auto center = std::make_unique<SimNotifyCenter>();
    SerialQueue queue("test.notify.self");
    std::unique_ptr<NotifyCenter::Observation> observation;
    Heard heard;
    observation = center->observe("n", queue, [&, cb = heard.callback()] {
        observation.reset();
        cb();
    });
    center->post("n");
    EXPECT_EQ(heard.waitFor(1), 1);
    drain(queue);
    EXPECT_EQ(observation, nullptr);
    auto late = center->observe("n", queue, [] {});
    center.reset();
    late.reset();  // no crash: the center is gone
}

class LinuxNotifyCenterTest : public ::testing::Test {
protected:
    mirelane::testing::TempRoot root;
};

TEST_F(LinuxNotifyCenterTest, APostReachesAnotherInstanceThroughTheFolder) {
    LinuxNotifyCenter poster, observer;
    EXPECT_EQ(poster.folder(), Paths::runDir() / "notify");
    SerialQueue queue("test.notify.linux");
    Heard policy, lockdown;
    auto a = observer.observe("local.mirelane.policy.changed", queue, policy.callback());
    auto b = observer.observe("local.mirelane.lockdown.changed", queue, lockdown.callback());
    ASSERT_TRUE(a && b);

    EXPECT_TRUE(poster.post("local.mirelane.policy.changed"));
    EXPECT_EQ(policy.waitFor(1), 1);
    std::this_thread::sleep_for(50ms);
    drain(queue);
    EXPECT_EQ(lockdown.count(), 0);

    // The folder was created for the observer with mode 0755; the name's
    // file holds nothing.
    struct stat st {};
    ASSERT_EQ(::stat(poster.folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(std::filesystem::file_size(poster.folder() / "local.mirelane.policy.changed"), 0u);

    // A second post is heard again (closely spaced posts may coalesce).
    EXPECT_TRUE(poster.post("local.mirelane.policy.changed"));
    EXPECT_GE(policy.waitFor(2), 2);
    EXPECT_FALSE(poster.post("../escape"));
    EXPECT_FALSE(std::filesystem::exists(poster.folder().parent_path() / "escape"));
}

TEST_F(LinuxNotifyCenterTest, HearsAPostMadeByAnotherProcess) {
    LinuxNotifyCenter observer;
    SerialQueue queue("test.notify.process");
    Heard heard;
    auto observation = observer.observe("local.mirelane.policy.changed", queue, heard.callback());
    ASSERT_TRUE(observation);
    // Another process opens the name's file for writing and closes it: what a
    // post of any program does.
    ProcessRequest request;
    request.argv = {"/bin/sh", "-c", ": >> \"$1\"", "sh",
                    (observer.folder() / "local.mirelane.policy.changed").string()};
    auto result = ProcessRunner::shared().run(request);
    ASSERT_TRUE(result && result->exitStatus == 0);
    EXPECT_EQ(heard.waitFor(1), 1);
}

TEST_F(LinuxNotifyCenterTest, ObservesAFolderThatAppearsOrIsRecreatedLater) {
    // The observer cannot create its folder (a file stands in the way), so it
    // waits for the folder to appear.
    const std::filesystem::path folder = root.path() / "late" / "notify";
    std::filesystem::create_directories(folder.parent_path());
    mirelane::testing::overwriteFile(folder, "in the way");
    LinuxNotifyCenter observer(folder), poster(folder);
    SerialQueue queue("test.notify.late");
    Heard heard;
    auto observation = observer.observe("n", queue, heard.callback());
    ASSERT_TRUE(observation);
    EXPECT_FALSE(poster.post("n"));
    std::filesystem::remove(folder);
    // Posts until the re-armed watch hears one (it re-arms once a second).
    for (int i = 0; i < 40 && heard.count() == 0; ++i) {
        poster.post("n");
        heard.waitFor(1, 100ms);
    }
    EXPECT_GE(heard.count(), 1);
    // The folder removed and made again: heard again.
    std::filesystem::remove_all(folder);
    const int before = heard.count();
    for (int i = 0; i < 40 && heard.count() == before; ++i) {
        poster.post("n");
        heard.waitFor(before + 1, 100ms);
    }
    EXPECT_GT(heard.count(), before);
}

// A post nobody can hear is never silent: its reason is logged, once for a
// run of failures of one name, and again once the name has been posted.
TEST_F(LinuxNotifyCenterTest, AFailedPostIsLoggedWithItsReason) {
    const std::filesystem::path folder = root.path() / "blocked" / "notify";
    std::filesystem::create_directories(folder.parent_path());
    mirelane::testing::overwriteFile(folder, "in the way");
    LinuxNotifyCenter poster(folder);
    mirelane::testing::SystemLogCapture log;
    EXPECT_FALSE(poster.post("local.mirelane.filter.configuration.changed"));
    EXPECT_FALSE(poster.post("local.mirelane.filter.configuration.changed"));
    auto lines = log.messages("could not post");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("local.mirelane.filter.configuration.changed"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(folder.string()), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("nobody hears it"), std::string::npos) << lines[0];
    EXPECT_EQ(log.records().front().level, LogLevel::error);

    std::filesystem::remove(folder);
    EXPECT_TRUE(poster.post("local.mirelane.filter.configuration.changed"));
    // The folder made unwritable to the poster: a file in the name's place
    // that is a link (never followed) fails the next post, which is logged.
    std::filesystem::remove(folder / "local.mirelane.filter.configuration.changed");
    std::filesystem::create_symlink(root.path() / "elsewhere", folder / "local.mirelane.filter.configuration.changed");
    EXPECT_FALSE(poster.post("local.mirelane.filter.configuration.changed"));
    lines = log.messages("could not post");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("open "), std::string::npos) << lines[1];
}

TEST_F(LinuxNotifyCenterTest, NeverPostsThroughASymbolicLink) {
    LinuxNotifyCenter center;
    std::filesystem::create_directories(center.folder());
    const std::filesystem::path target = root.path() / "target";
    std::filesystem::create_symlink(target, center.folder() / "n");
    EXPECT_FALSE(center.post("n"));
    EXPECT_FALSE(std::filesystem::exists(target));
}
