#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "mirelaned/core/LogID.h"
#include "mirelaned/core/OpLog.h"
#include "mirelaned/core/OpLogUploader.h"
#include "support/FakeClock.h"
#include "support/FakeHttpServer.h"
#include "support/TempRoot.h"

using namespace mirelane;
using mirelane::testing::FakeClock;
using mirelane::testing::FakeHttpServer;
using mirelane::testing::TempRoot;
using nlohmann::json;

namespace {

const Date kT0 = fromUnixSeconds(1'781'069'280);  // 2026-06-10T05:28:00Z
const LogID kID{"00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff", "ignored-here"};

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

class OpLogUploaderTest : public ::testing::Test {
protected:
    TempRoot root;
    FakeClock clock{kT0};
    OpLog oplog{clock};
    FakeHttpServer server;
    std::optional<LogID> id = kID;
    OpLogUploader uploader{oplog, [this] { return id; }, server.baseUrl()};

    std::vector<std::string> logSome(int n, int from = 0) {
        for (int i = from; i < from + n; ++i) oplog.log("diag_log", json{{"msg", "line " + std::to_string(i)}}, false);
        std::vector<std::string> out;
        for (int i = from; i < from + n; ++i) {
            out.push_back(R"({"kind":"diag_log","msg":"line )" + std::to_string(i) + R"(","t":"2026-06-10T05:28:00Z"})");
        }
        return out;
    }
};

}  // namespace

TEST_F(OpLogUploaderTest, UploadsThePendingEntriesAsJsonLines) {
    auto lines = logSome(3);
    server.enqueue(200);
    uploader.drainAndUpload();

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/v1/log/c/" + kID.privateHex);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/jsonl");
    EXPECT_FALSE(requests[0].header("Expect"));
    EXPECT_EQ(requests[0].body, joined(lines));

    EXPECT_EQ(oplog.size(), 0u);
    EXPECT_EQ(*files::readFile(OpLog::snapshotPath()), "") << "a success rewrites the snapshot without the entries";
    EXPECT_EQ(uploader.backoffSeconds(), 30);
}

TEST_F(OpLogUploaderTest, StatusesFrom200To299AreSuccessAndOthersFailWithTheStatus) {
    struct Case {
        int status;
        bool success;
    };
    const std::vector<Case> cases = {{200, true}, {201, true}, {204, true}, {299, true}, {302, false},
                                     {304, false}, {400, false}, {404, false}, {500, false}, {503, false}};
    for (const auto& c : cases) {
        FakeHttpServer::Response r;
        r.status = c.status;
        if (c.status == 302) r.headers = {{"Location", server.baseUrl() + "/elsewhere"}};
        server.enqueue(r);
        auto result = uploader.post("{}\n", kID.privateHex);
        EXPECT_EQ(result.has_value(), c.success) << c.status;
        if (!c.success && !result) {
            EXPECT_EQ(result.error().domain, "OpLogUploader") << c.status;
            EXPECT_EQ(result.error().code, c.status);
        }
    }
    EXPECT_EQ(server.requestCount(), cases.size()) << "redirects are not followed";
}

TEST_F(OpLogUploaderTest, BackOffDoublesUpTo300AndResetsOnSuccessOrEmptyDrain) {
    struct Step {
        int entries;  // logged before the attempt
        std::optional<int> status;  // answer; nothing: no request expected
        double backoff;
    };
    const std::vector<Step> steps = {
        {1, 500, 60}, {0, 500, 120}, {0, 404, 240}, {0, 500, 300}, {0, 503, 300}, {0, 204, 30},
        {0, std::nullopt, 30},  // empty queue: nothing sent, rhythm stays at 30
        {2, 500, 60}, {0, 500, 120}, {0, std::nullopt, 120},  // (id missing, see below)
        {0, 200, 30},
    };
    std::size_t expectedRequests = 0;
    int logged = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& s = steps[i];
        logSome(s.entries, logged);
        logged += s.entries;
        if (i == 9) id.reset();  // no identifier: nothing drained, back-off unchanged
        if (i == 10) id = kID;
        if (s.status) {
            server.enqueue(*s.status);
            ++expectedRequests;
        }
        uploader.drainAndUpload();
        EXPECT_EQ(server.requestCount(), expectedRequests) << "step " << i;
        EXPECT_EQ(uploader.backoffSeconds(), s.backoff) << "step " << i;
    }
    EXPECT_EQ(oplog.size(), 0u);
}

TEST_F(OpLogUploaderTest, TransportFailureCountsAsAFailure) {
    logSome(1);
    FakeHttpServer::Response drop;
    drop.dropConnection = true;
    server.enqueue(drop);
    uploader.drainAndUpload();
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(uploader.backoffSeconds(), 60);
    EXPECT_EQ(oplog.size(), 1u);
}

TEST_F(OpLogUploaderTest, FailedEntriesGoBackInFrontOfThoseLoggedDuringTheUpload) {
    auto first = logSome(3);
    std::vector<std::string> during;
    std::string fileDuring;
    server.setHandler([&](const FakeHttpServer::Request&) {
        during = logSome(2, 100);
        fileDuring = files::readFile(OpLog::snapshotPath()).value_or("");
        return FakeHttpServer::Response{.status = 500};
    });
    uploader.drainAndUpload();

    auto expected = first;
    expected.insert(expected.end(), during.begin(), during.end());
    EXPECT_EQ(fileDuring, joined(expected)) << "the entries in flight stay in the file until the answer";
    EXPECT_EQ(*files::readFile(OpLog::snapshotPath()), joined(expected));
    EXPECT_EQ(oplog.drainAll(), expected);
}

TEST_F(OpLogUploaderTest, LostEntriesAreReportedOnceAfterTheBody) {
    // 261 entries: the cap drops the 5 oldest.
    std::string seed;
    for (int i = 0; i < 256; ++i) seed += R"({"kind":"x","t":"T","i":)" + std::to_string(i) + "}\n";
    std::filesystem::create_directories(OpLog::snapshotPath().parent_path());
    ASSERT_TRUE(files::writeFileAtomically(OpLog::snapshotPath(), seed, 0600));
    OpLog full(clock);
    OpLogUploader up(full, [] { return kID; }, server.baseUrl());
    for (int i = 0; i < 5; ++i) full.log("x", json{{"i", 256 + i}}, false);

    server.enqueue(500);
    up.drainAndUpload();
    server.enqueue(500);
    up.drainAndUpload();
    full.log("x", json{{"i", 999}}, false);  // the requeued 256 plus this one: the oldest is dropped
    server.enqueue(200);
    up.drainAndUpload();

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    auto lastLine = [](const std::string& body) {
        auto end = body.rfind('\n');
        auto start = body.rfind('\n', end - 1);
        return body.substr(start + 1, end - start - 1);
    };
    auto countLines = [](const std::string& body) { return std::count(body.begin(), body.end(), '\n'); };
    EXPECT_EQ(countLines(requests[0].body), 257);
    EXPECT_EQ(lastLine(requests[0].body), R"({"count":5,"kind":"dropped","t":"2026-06-10T05:28:00Z"})");
    EXPECT_EQ(countLines(requests[1].body), 256) << "the count is not reported again after a failure";
    EXPECT_EQ(requests[1].body, requests[0].body.substr(0, requests[1].body.size()));
    EXPECT_EQ(countLines(requests[2].body), 257);
    EXPECT_EQ(lastLine(requests[2].body), R"({"count":1,"kind":"dropped","t":"2026-06-10T05:28:00Z"})");
}

TEST_F(OpLogUploaderTest, LoopTriesAtOnceThenAfterEachWait) {
    std::mutex mutex;
    std::vector<double> waits;
    std::condition_variable changed;
    OpLogUploader looping(
        oplog, [] { return kID; }, server.baseUrl(), [&](double s) {
            std::unique_lock lock(mutex);
            waits.push_back(s);
            changed.notify_all();
            return waits.size() < 5;
        });
    logSome(1);
    for (int status : {500, 500, 500, 200}) server.enqueue(status);
    looping.start();
    looping.start();  // a second start does nothing
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return waits.size() >= 5; }));
    }
    looping.stop();
    EXPECT_EQ(waits, (std::vector<double>{60, 120, 240, 30, 30}));
    EXPECT_EQ(server.requestCount(), 4u) << "the fifth attempt found nothing to send";
}

TEST_F(OpLogUploaderTest, RefusesPlainHttpToAnythingButLoopback) {
    for (const std::string base : {"http://example.org", "ftp://127.0.0.1", "not a url"}) {
        OpLogUploader up(oplog, [] { return kID; }, base);
        auto r = up.post("{}\n", kID.privateHex);
        ASSERT_FALSE(r) << base;
        EXPECT_EQ(r.error().domain, "OpLogUploader");
    }
    auto r = uploader.post("{}\n", "../../etc");
    EXPECT_FALSE(r) << "the identifier never shapes the URL";
    EXPECT_EQ(server.requestCount(), 0u);
}
