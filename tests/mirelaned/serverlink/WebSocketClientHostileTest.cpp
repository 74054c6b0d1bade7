// The server WebSocket against a broken or hostile server: one that sends
// huge ids, floods messages and never reads, answers the upgrade with an
// extension or subprotocol nobody asked for, or never answers a close. The
// client's memory stays bounded and it gives such a connection up.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/resource.h>
#include <thread>

#include "mirelaned/serverlink/LinkWorld.h"
#include "mirelaned/serverlink/WebSocketTask.h"
#include "support/ResidentMemory.h"
#include "support/SanitizerSlowdown.h"
#include "MirelanePlatform/base/SystemLog.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::LinkWorld;

#define SKIP_WITHOUT_PYTHON()                                                                   \
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3"

// tests/fixtures/ws_rawserver.py: a server on raw sockets that follows a plan.
class RawServer {
public:
    struct Options {
        std::string plan;
        int count = 1000;
        std::size_t idLength = 36;
    };
    explicit RawServer(Options options) : record_(dir_.path() / "record.jsonl") {
        std::vector<std::string> args{"/usr/bin/python3", testing::fixturePath("ws_rawserver.py").string(),
                                      "--record",         record_.string(),
                                      "--plan",           options.plan,
                                      "--count",          std::to_string(options.count),
                                      "--id-length",      std::to_string(options.idLength)};
        if (!child_.start(std::move(args))) throw std::runtime_error("raw server did not start: " + child_.firstLine());
    }
    std::string httpBase() const { return "http://127.0.0.1:" + std::to_string(child_.port()); }
    std::vector<json> events(const std::string& kind) const {
        std::vector<json> out;
        std::ifstream in(record_);
        std::string line;
        while (std::getline(in, line)) {
            auto j = json::parse(line, nullptr, false);
            if (j.is_object() && j.value("event", "") == kind) out.push_back(std::move(j));
        }
        return out;
    }

private:
    testing::TempDir dir_;
    std::filesystem::path record_;
    testing::ChildStandIn child_;
};

// Frames with ids of 15 MiB: no such frame is read, no such id is echoed, and
// the client stays far below the 75 MB the ids alone would take.
TEST(WebSocketClientHostile, HugeIdsAreNeitherReadNorEchoed) {
    SKIP_WITHOUT_PYTHON();
    LinkWorld w;
    RawServer server({.plan = "flood", .count = 5, .idLength = 15u << 20});
    auto client = w.makeClient(server.httpBase());
    testing::ResidentPeak memory;
    client->start();
    EXPECT_TRUE(testing::eventually([&] { return w.sawStatus("disconnected"); }, 30s));
    memory.stop();
    testing::expectGrowthBelow(memory, 100 * testing::kMiB);
    EXPECT_FALSE(w.diags->has("ack sent"));
    EXPECT_TRUE(w.diags->has("ws receive error: ")) << ::testing::PrintToString(w.diags->all());
}

// An id longer than the longest the server uses is refused: the message is
// dropped without an answer (echoing it would let the server choose what the
// daemon holds and sends); an ordinary id is acked.
TEST(WebSocketClientHostile, AnOverlongIdIsRefusedWithoutAnAnswer) {
    if (auto why = testing::standInUnavailable()) GTEST_SKIP() << *why;
    LinkWorld w;
    testing::StandIn server({.plan = "hello"});
    auto client = w.makeClient(server.httpBase());
    client->start();
    ASSERT_TRUE(testing::eventually([&] { return w.sawStatus("connected"); }));
    const std::string longId(WebSocketClient::kMaxMessageIdLength + 1, 'i');
    const std::string longestId(WebSocketClient::kMaxMessageIdLength, 'k');
    for (const char* type : {"command", "device_state", "no_such_type"})
        client->handleMessage(json{{"type", type}, {"id", longId}}.dump());
    client->handleMessage(R"({"id":")" + longId + R"(","policy_version":"3"})");  // undecodable: no nack either
    client->handleMessage(json{{"type", "device_state"}, {"id", longestId}}.dump());
    ASSERT_TRUE(testing::eventually([&] { return !server.received().empty(); }));
    const auto frames = server.received();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], json({{"type", "ack"}, {"id", longestId}}));
    EXPECT_EQ(w.countDiags("ws frame dropped \u2014 id longer than 256 characters"), 4u);
}

// A server that floods messages and reads nothing: acks pile up until the
// write queue's bound, then the connection is given up; memory stays bounded.
TEST(WebSocketClientHostile, APeerThatDoesNotReadIsDisconnected) {
    SKIP_WITHOUT_PYTHON();
    LinkWorld w;
    // Ids near the longest allowed: the client's kernel send buffer (up to 4 MiB)
    // fills after some fifteen thousand acks, then its own queue does.
    RawServer server({.plan = "flood", .count = 120000, .idLength = 250});
    auto client = w.makeClient(server.httpBase());
    testing::ResidentPeak memory;
    client->start();
    EXPECT_TRUE(testing::eventually([&] { return w.sawStatus("disconnected"); }, 60s));
    memory.stop();
    testing::expectGrowthBelow(memory, 100 * testing::kMiB);
    EXPECT_TRUE(w.diags->has("ws receive error: the server does not read")) << ::testing::PrintToString(w.diags->starting("ws receive error"));
    EXPECT_FALSE(client->isConnected());
}

// The bytes this process has handed to write() so far (files and sockets).
std::uint64_t bytesWritten() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "wchar:") return value;
    return 0;
}

// A server sending frames that are not JSON, each different, within one
// minute: every one was a line queued in the upload queue (rewritten whole
// every few hundred lines) and mirrored, some 400 bytes of writes a frame.
// Past their kind's share the lines are counted, so the writes stay far
// under the 10 MB a minute the daemon may write under such a flood.
TEST(WebSocketClientHostile, AJunkFrameFloodWritesLittleToDisk) {
    SKIP_WITHOUT_PYTHON();
    if (bytesWritten() == 0) GTEST_SKIP() << "no write accounting in /proc/self/io";
    constexpr int kFrames = 40'000;
    LinkWorld w;
    // The system log's lines go to the journal, not through these files.
    SystemLog::setSinkForTesting([](const SystemLogRecord&) {});
    struct Restore {
        ~Restore() { SystemLog::setSinkForTesting({}); }
    } restore;
    RawServer server({.plan = "junk", .count = kFrames});
    auto client = w.makeClient(server.httpBase());
    const std::uint64_t before = bytesWritten();
    client->start();
    EXPECT_TRUE(testing::eventually([&] { return w.diags->has("parents_sync dropped"); }, 60s));
    const std::uint64_t written = bytesWritten() - before;
    client.reset();
    RecordProperty("bytesWritten", std::to_string(written));
    EXPECT_LT(written, 10'000'000u) << "wrote " << written << " bytes for " << kFrames << " junk frames";
    const auto junk = w.diags->starting("ws frame dropped");
    EXPECT_GE(junk.size(), 1u);
    EXPECT_LE(junk.size(), static_cast<std::size_t>(OpLog::kMirrorLinesPerKind));
}

// The CPU time this process has used so far (every thread's, user and system).
std::chrono::microseconds processCPUTime() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto micros = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
    return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// A junk-frame flood costs the daemon little CPU: what a frame that is
// dropped costs is bounded, and past a burst such frames are read only at a
// bounded pace, so however fast a server sends them the daemon spends a small
// part of a core (each frame's line built, scrubbed and handed to the
// operation log, and a system-log line, took some 80 % of a core). The bound
// is an attack's, wide: 40,000 frames within 1 s of CPU (some 0.4 s here;
// they took 2 s), and a fifth of a core while they come.
TEST(WebSocketClientHostile, AJunkFrameFloodCostsLittleCPU) {
    SKIP_WITHOUT_PYTHON();
    constexpr int kFrames = 40'000;
    LinkWorld w;
    SystemLog::setSinkForTesting([](const SystemLogRecord&) {});
    struct Restore {
        ~Restore() { SystemLog::setSinkForTesting({}); }
    } restore;
    RawServer server({.plan = "junk", .count = kFrames});
    auto client = w.makeClient(server.httpBase());
    const auto cpuBefore = processCPUTime();
    const auto wallBefore = std::chrono::steady_clock::now();
    client->start();
    ASSERT_TRUE(testing::eventually([&] { return w.diags->has("parents_sync dropped"); }, 60s));
    const auto cpu = processCPUTime() - cpuBefore;
    const auto wall = std::chrono::steady_clock::now() - wallBefore;
    client.reset();
    RecordProperty("cpuMicroseconds", std::to_string(cpu.count()));
    RecordProperty("wallMilliseconds",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(wall).count()));
    EXPECT_LT(cpu, std::chrono::seconds(1) * testing::kSanitizerSlowdown)
        << cpu.count() << " us of CPU in " << std::chrono::duration_cast<std::chrono::milliseconds>(wall).count()
        << " ms for " << kFrames << " junk frames";
    EXPECT_LT(std::chrono::duration<double>(cpu) / wall, 0.2 * testing::kSanitizerSlowdown)
        << "the share of a core the flood took";
}

// Frames of a type the client does not know, each with an id, alternating
// with unreadable ones: nothing acts on them, so they cost what unreadable
// frames cost. They are read at the same bounded pace, and only those said
// in a line (the first of a minute) are acknowledged: 10,000 of them brought
// 10,000 acknowledgements, and such a flood most of a core. The CPU bound is
// an attack's, wide (some 0.5 s here under a load of 30 on 8 cores).
TEST(WebSocketClientHostile, AFloodOfUnknownTypesWithIdsIsPacedAndNotAnsweredFrameByFrame) {
    SKIP_WITHOUT_PYTHON();
    constexpr int kFrames = 20'000;
    LinkWorld w;
    SystemLog::setSinkForTesting([](const SystemLogRecord&) {});
    struct Restore {
        ~Restore() { SystemLog::setSinkForTesting({}); }
    } restore;
    RawServer server({.plan = "unknown", .count = kFrames});
    auto client = w.makeClient(server.httpBase());
    const auto cpuBefore = processCPUTime();
    const auto wallBefore = std::chrono::steady_clock::now();
    client->start();
    ASSERT_TRUE(testing::eventually([&] { return w.diags->has("parents_sync dropped"); }, 60s));
    const auto cpu = processCPUTime() - cpuBefore;
    const auto wall = std::chrono::steady_clock::now() - wallBefore;
    // The acknowledgements sent before parents_sync was read have arrived
    // once a last one has: the client answers in order.
    std::this_thread::sleep_for(500ms);
    client.reset();
    const auto acks = server.events("ack");
    RecordProperty("acks", std::to_string(acks.size()));
    RecordProperty("cpuMicroseconds", std::to_string(cpu.count()));
    EXPECT_GE(acks.size(), 1u) << "the first unknown frames of a minute are still acknowledged";
    EXPECT_LE(acks.size(), 2 * static_cast<std::size_t>(WebSocketClient::kDroppedFrameLinesPerMinute))
        << "a minute's allowance (two, when the flood spans a minute's end)";
    EXPECT_LT(cpu, std::chrono::seconds(1) * testing::kSanitizerSlowdown)
        << cpu.count() << " us of CPU in " << std::chrono::duration_cast<std::chrono::milliseconds>(wall).count()
        << " ms for " << kFrames << " frames";
    EXPECT_LT(std::chrono::duration<double>(cpu) / wall, 0.2 * testing::kSanitizerSlowdown)
        << "the share of a core the flood took";
}

// RFC 6455 section 4.1: an upgrade answer that selects an extension or a
// subprotocol the client did not offer fails the connection.
TEST(WebSocketClientHostile, AnUnaskedExtensionOrSubprotocolFailsTheConnection) {
    SKIP_WITHOUT_PYTHON();
    struct Case {
        const char* plan;
        const char* error;
    };
    for (const Case& c : {Case{"extension", "the server selected an extension the client did not offer"},
                          Case{"protocol", "the server selected a subprotocol the client did not offer"}}) {
        SCOPED_TRACE(c.plan);
        LinkWorld w;
        RawServer server({.plan = c.plan});
        auto client = w.makeClient(server.httpBase());
        client->start();
        ASSERT_TRUE(testing::eventually([&] { return w.sawStatus("disconnected") || w.sawStatus("connected"); }));
        ASSERT_TRUE(testing::eventually([&] { return !server.events("upgrade").empty(); }));
        const auto upgrade = server.events("upgrade").front();
        EXPECT_TRUE(upgrade["offered_extensions"].is_null());
        EXPECT_TRUE(upgrade["offered_protocols"].is_null());
        EXPECT_EQ(w.statusLog(), (std::vector<std::string>{"connecting", "disconnected"}));
        EXPECT_TRUE(w.diags->has(std::string("ws receive error: ") + c.error))
            << ::testing::PrintToString(w.diags->starting("ws receive error"));
    }
}

// The server sends a close and then never ends the TCP connection, keeping
// it busy with pings: after its answer the client waits a bounded time, then
// reports the connection gone (it said "connected" all along before).
TEST(WebSocketClientHostile, AServerThatClosesButHoldsTheSocketIsLetGoInBoundedTime) {
    SKIP_WITHOUT_PYTHON();
    LinkWorld w;
    RawServer server({.plan = "close-and-hold"});
    auto client = w.makeClient(server.httpBase());
    client->start();
    ASSERT_TRUE(testing::eventually([&] { return !server.events("close-sent").empty(); }));
    const auto closeSent = std::chrono::steady_clock::now();
    ASSERT_TRUE(testing::eventually([&] { return w.sawStatus("disconnected"); }, 60s));
    const auto waited = std::chrono::steady_clock::now() - closeSent;
    EXPECT_LT(waited, WebSocketTask::kCloseWait + 3s)
        << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
    EXPECT_FALSE(server.events("close-received").empty());
    EXPECT_TRUE(w.diags->has("ws receive error: the server did not end the connection after its close"))
        << ::testing::PrintToString(w.diags->starting("ws receive error"));
}

}  // namespace
}  // namespace mirelane
