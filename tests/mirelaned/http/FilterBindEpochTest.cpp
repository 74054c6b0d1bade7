#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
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

TEST(FilterBindEpoch, MintsAFreshEpochIntoTheFileEachCall) {
    TempRoot root;
    std::filesystem::create_directories(Paths::runDir());  // Application Support is missing
    std::vector<std::string> diag;
    DaemonHTTPServer server;
    ASSERT_TRUE(server.listen(Paths::daemonSocket()).has_value());
    server.addRoute("POST", "/filter/begin-bind", [&](const HTTPRequest&) {
        return FilterBindEpoch::handleFilterBeginBind([&](const std::string& t) { diag.push_back(t); });
    });

    const auto first = requestHTTP(Paths::daemonSocket(), "POST", "/filter/begin-bind");
    ASSERT_EQ(first.status, 200);
    const std::string epoch1 = json::parse(first.body).at("epoch");
    EXPECT_TRUE(std::regex_match(epoch1, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
    EXPECT_EQ(files::readFile(FilterBindEpoch::path()).value_or(""), epoch1);

    ::chmod(FilterBindEpoch::path().c_str(), 0600);
    const auto second = requestHTTP(Paths::daemonSocket(), "POST", "/filter/begin-bind?epoch=x", R"({"epoch":"x"})");
    ASSERT_EQ(second.status, 200);
    const std::string epoch2 = json::parse(second.body).at("epoch");
    EXPECT_NE(epoch2, epoch1);
    EXPECT_EQ(files::readFile(FilterBindEpoch::path()).value_or(""), epoch2);
    EXPECT_EQ(modeOf(FilterBindEpoch::path()), 0644u);
    EXPECT_EQ(diag, (std::vector<std::string>{"filter/begin-bind: minted epoch=" + epoch1,
                                              "filter/begin-bind: minted epoch=" + epoch2}));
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
