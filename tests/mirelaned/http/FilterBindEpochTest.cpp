#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>

#include "MirelanePlatform/FilterConfigStore.h"
#include "MirelanePlatform/base/Dispatch.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/linux/LinuxNotifyCenter.h"
#include "MirelanePlatform/base/Paths.h"
#include "mirelaned/http/DaemonHTTPServer.h"
#include "mirelaned/http/FilterBindEpoch.h"
#include "support/TempRoot.h"
#include "support/UnixSocketClient.h"
#include "support/WaitUntil.h"

using namespace mirelane;
using namespace mirelane::testing;
using nlohmann::json;

namespace {
mode_t modeOf(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}
}  // namespace

struct FileStamp {
    ino_t inode = 0;
    struct timespec mtime {};
};
FileStamp stampOf(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return {};
    return {st.st_ino, st.st_mtim};
}

// The app compares the epoch in the file with the one the filter reports in
// filter-state.json: an epoch no filter has taken yet is answered again (its
// file left as it is but for its time), one a filter has taken is replaced.
TEST(FilterBindEpoch, AnEpochNoFilterHasTakenIsAnsweredAgainAndATakenOneIsReplaced) {
    TempRoot root;
    std::filesystem::create_directories(Paths::runDir());  // Application Support is missing
    std::vector<std::string> diag;
    DaemonHTTPServer server;
    ASSERT_TRUE(server.listen(Paths::daemonSocket()).has_value());
    server.addRoute("POST", "/filter/begin-bind", [&](const HTTPRequest&) {
        return FilterBindEpoch::handleFilterBeginBind([&](const std::string& t) { diag.push_back(t); });
    });
    auto beginBind = [&](const std::string& target = "/filter/begin-bind", const std::string& body = {}) {
        const auto reply = requestHTTP(Paths::daemonSocket(), "POST", target, body);
        EXPECT_EQ(reply.status, 200) << reply.body;
        const auto parsed = json::parse(reply.body, nullptr, false);
        return parsed.is_object() && parsed.contains("epoch") ? parsed.at("epoch").get<std::string>() : std::string();
    };
    const auto filterState = Paths::appSupport() / "filter-state.json";
    auto filterTakes = [&](const std::string& epoch) {
        ASSERT_TRUE(files::writeFileAtomically(filterState, json{{"bindEpoch", epoch}, {"pid", 1}}.dump(), 0644));
    };

    const std::string epoch1 = beginBind();
    EXPECT_TRUE(std::regex_match(epoch1, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
    EXPECT_EQ(files::readFile(FilterBindEpoch::path()).value_or(""), epoch1);

    // No filter has started with it (no state, then another filter's): the
    // same epoch, the same file, its time made now.
    struct timespec old[2] = {{1'000'000, 0}, {1'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, FilterBindEpoch::path().c_str(), old, 0), 0);
    const FileStamp before = stampOf(FilterBindEpoch::path());
    EXPECT_EQ(beginBind("/filter/begin-bind?epoch=x", R"({"epoch":"x"})"), epoch1);
    filterTakes("11111111-2222-3333-4444-555555555555");
    EXPECT_EQ(beginBind(), epoch1);
    const FileStamp after = stampOf(FilterBindEpoch::path());
    EXPECT_EQ(after.inode, before.inode) << "not written again";
    EXPECT_GT(after.mtime.tv_sec, 1'000'000 + 3600) << "its time is the latest call's";
    EXPECT_EQ(files::readFile(FilterBindEpoch::path()).value_or(""), epoch1);

    // A filter took it: the next call mints a fresh one (and sets the mode
    // back), which the calls after it answer again.
    filterTakes(epoch1);
    ::chmod(FilterBindEpoch::path().c_str(), 0600);
    const std::string epoch2 = beginBind();
    EXPECT_NE(epoch2, epoch1);
    EXPECT_EQ(files::readFile(FilterBindEpoch::path()).value_or(""), epoch2);
    EXPECT_EQ(modeOf(FilterBindEpoch::path()), 0644u);
    EXPECT_EQ(beginBind(), epoch2);

    // A file the daemon did not write that way is replaced, never answered.
    ASSERT_TRUE(files::writeFileAtomically(FilterBindEpoch::path(), "not-an-epoch-but-36-characters-long!", 0644));
    const std::string epoch3 = beginBind();
    EXPECT_NE(epoch3, epoch2);
    EXPECT_EQ(files::readFile(FilterBindEpoch::path()).value_or(""), epoch3);
    EXPECT_EQ(diag, (std::vector<std::string>{"filter/begin-bind: minted epoch=" + epoch1,
                                              "filter/begin-bind: minted epoch=" + epoch2,
                                              "filter/begin-bind: minted epoch=" + epoch3}));
}

TEST(FilterBindEpoch, AFailedWriteIsA400WithAnEscapedReason) {
    TempRoot root;
    // A file where the folder should be: the folder cannot be made.
    std::filesystem::create_directories(Paths::appSupport().parent_path());
    ASSERT_TRUE(files::writeFileAtomically(Paths::appSupport(), "x", 0644).has_value());
    std::vector<std::string> diag;
    const auto reply = FilterBindEpoch::handleFilterBeginBind([&](const std::string& t) { diag.push_back(t); });
    EXPECT_EQ(reply.status, 400);
    const auto body = json::parse(reply.body, nullptr, false);
    ASSERT_TRUE(body.is_object());
    const std::string error = body.at("error");
    EXPECT_TRUE(error.starts_with("could not persist bind epoch: ")) << error;
    ASSERT_EQ(diag.size(), 1u);
    EXPECT_EQ(diag[0], "filter/begin-bind: write failed: " + error.substr(30));
}

// The app runs as its user and cannot post into root's notification folder:
// the daemon tells a running filter of the new epoch once it is written, and
// says so in its log when it cannot.
TEST(FilterBindEpoch, TheDaemonTellsTheFilterOfEachNewEpoch) {
    TempRoot root;
    std::vector<std::string> diag;
    const auto record = [&](const std::string& t) { diag.push_back(t); };
    LinuxNotifyCenter daemonSide, filterSide;
    SerialQueue queue("test.filter.bind");
    std::atomic<int> heard{0};
    std::atomic<bool> epochWasWritten{true};
    auto observation = filterSide.observe(FilterConfigStore::kChangedNotification, queue, [&] {
        // By the time the filter hears it, the epoch it reads is the new one.
        if (!files::readFile(FilterBindEpoch::path())) epochWasWritten = false;
        ++heard;
    });
    ASSERT_TRUE(observation);
    ASSERT_EQ(FilterBindEpoch::handleFilterBeginBind(record, &daemonSide).status, 200);
    EXPECT_TRUE(waitUntil([&] { return heard.load() >= 1; }));
    EXPECT_TRUE(epochWasWritten.load());
    EXPECT_EQ(diag.size(), 1u);

    // No epoch written: nothing to tell.
    std::filesystem::remove(FilterBindEpoch::path());
    std::filesystem::rename(Paths::appSupport(), root.path() / "moved");
    ASSERT_TRUE(files::writeFileAtomically(Paths::appSupport(), "x", 0644).has_value());
    const int before = heard.load();
    EXPECT_EQ(FilterBindEpoch::handleFilterBeginBind(record, &daemonSide).status, 400);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(heard.load(), before);

    // A notification folder it cannot post in: the reply stands, the log says why.
    std::filesystem::remove(Paths::appSupport());
    const std::filesystem::path blocked = root.path() / "blocked";
    overwriteFile(blocked, "in the way");
    LinuxNotifyCenter unwritable(blocked / "notify");
    diag.clear();
    EXPECT_EQ(FilterBindEpoch::handleFilterBeginBind(record, &unwritable).status, 200);
    ASSERT_EQ(diag.size(), 2u);
    EXPECT_EQ(diag[1], "filter/begin-bind: could not tell the filter of the new epoch");
}
