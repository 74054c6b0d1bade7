#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "MirelanePlatform/sim/SimAuthSource.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(AuthResponder, TakesExactlyOneAnswerOfTheRightForm) {
    std::vector<AuthAnswer> delivered;
    auto sink = [&delivered](const AuthAnswer& a) { delivered.push_back(a); };

    AuthResponder exec(AuthKind::exec, sink);
    EXPECT_FALSE(exec.respondFlags(1));  // an exec is not answered with flags
    EXPECT_FALSE(exec.answered());
    EXPECT_TRUE(exec.respond(AuthResult::deny));
    EXPECT_FALSE(exec.respond(AuthResult::allow));  // the second answer is refused
    EXPECT_TRUE(exec.answered());

    AuthResponder open(AuthKind::open, sink);
    EXPECT_FALSE(open.respond(AuthResult::allow));  // an open is answered with flags
    EXPECT_TRUE(open.respondFlags(0x1));
    EXPECT_FALSE(open.respondFlags(authopen::kAllFlags));

    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0], (AuthAnswer{AuthResult::deny, std::nullopt}));
    EXPECT_EQ(delivered[1], (AuthAnswer{std::nullopt, 0x1u}));
}

TEST(SimAuthSource, DecodesEveryKindOfFeedLine) {
    auto rename = SimAuthSource::decodeFeedLine(
        R"({"id":"r1","kind":"rename","path":"/a","destination":{"type":"newPath","folder":"/b","name":"c"},)"
        R"("process":{"pid":7,"ruid":501,"executable":"/bin/mv","teamId":"T","platformBinary":true}})");
    ASSERT_TRUE(rename) << rename.error();
    EXPECT_EQ(rename->id, "r1");
    EXPECT_EQ(rename->message.kind, AuthKind::rename);
    EXPECT_EQ(rename->message.path, "/a");
    ASSERT_TRUE(rename->message.destination);
    EXPECT_EQ(rename->message.destination->type, AuthRenameDestination::Type::newPath);
    EXPECT_EQ(rename->message.destination->folder, "/b");
    EXPECT_EQ(rename->message.destination->name, "c");
    EXPECT_EQ(rename->message.process.pid, 7);
    EXPECT_EQ(rename->message.process.realUid, 501u);
    EXPECT_EQ(rename->message.process.executable, "/bin/mv");
    EXPECT_EQ(rename->message.process.teamId, "T");
    EXPECT_TRUE(rename->message.process.platformBinary);

    auto signal = SimAuthSource::decodeFeedLine(
        R"({"kind":"signal","signal":17,"target":{"pid":9,"executable":"/x"},"process":{"pid":1,"ruid":0}})");
    ASSERT_TRUE(signal) << signal.error();
    EXPECT_EQ(signal->message.signal, 17);
    ASSERT_TRUE(signal->message.target);
    EXPECT_EQ(signal->message.target->pid, 9);
    EXPECT_EQ(signal->message.target->executable, "/x");
    EXPECT_FALSE(signal->message.process.platformBinary);
    EXPECT_FALSE(signal->id);

    auto open = SimAuthSource::decodeFeedLine(R"({"kind":"open","path":"/f","flags":1027,"process":{"pid":1,"ruid":0}})");
    ASSERT_TRUE(open);
    EXPECT_EQ(open->message.openFlags, 1027u);

    for (const char* bad : {R"({"kind":"exec"})",                                      // no process
                            R"({"kind":"fork","process":{"pid":1,"ruid":0}})",         // unknown kind
                            R"({"kind":"exec","process":{"pid":1,"ruid":-1}})",        // negative uid
                            R"({"kind":"open","flags":-2,"process":{"pid":1,"ruid":0}})",
                            "not json"}) {
        EXPECT_FALSE(SimAuthSource::decodeFeedLine(bad)) << bad;
    }
}

TEST(SimAuthSource, ToldToFailItFailsAtTheRightStage) {
    SimAuthSource create({.feed = std::nullopt, .outputFd = -1, .failCreation = "ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED",
                          .failSubscription = false});
    auto r1 = create.start({AuthKind::exec}, [](const AuthMessage&, AuthResponder&) {});
    ASSERT_FALSE(r1);
    EXPECT_EQ(r1.error().stage, AuthSourceError::Stage::createClient);
    EXPECT_EQ(r1.error().description, "ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED");

    SimAuthSource subscribe({.feed = std::nullopt, .outputFd = -1, .failCreation = std::nullopt, .failSubscription = true});
    auto r2 = subscribe.start({AuthKind::exec}, [](const AuthMessage&, AuthResponder&) {});
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().stage, AuthSourceError::Stage::subscribe);
    EXPECT_FALSE(subscribe.deliver(AuthMessage{}));  // no client, no delivery
}

TEST(SimAuthSource, AnswersEachLineOfAFifoInOrderUntilStopped) {
    testing::TempDir dir;
    const auto fifo = dir.path() / "feed";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);

    SimAuthSource source({.feed = fifo, .outputFd = out[1], .failCreation = std::nullopt, .failSubscription = false});
    const std::vector<AuthKind> kinds{AuthKind::exec, AuthKind::unlink, AuthKind::rename, AuthKind::open, AuthKind::signal};
    std::atomic<int> handled{0};
    ASSERT_TRUE(source.start(kinds, [&handled](const AuthMessage& m, AuthResponder& r) {
        ++handled;
        if (m.kind == AuthKind::open) r.respondFlags(m.openFlags & ~0x2u);
        else if (m.path == "/leave-unanswered") return;
        else r.respond(m.path == "/deny" ? AuthResult::deny : AuthResult::allow);
    }));
    EXPECT_EQ(source.subscriptions(), kinds);

    // Two writers one after the other: the reader does not stop at the first one's end.
    auto write = [&fifo](const std::string& text) {
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
    };
    write(R"({"id":"1","kind":"exec","path":"/deny","process":{"pid":1,"ruid":0}})" "\n"
          "\n"
          R"({"kind":"open","path":"/f","flags":3,"process":{"pid":1,"ruid":0}})" "\n");
    write("garbage\n" R"({"kind":"unlink","path":"/leave-unanswered","process":{"pid":1,"ruid":0}})" "\n");

    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::count(got.begin(), got.end(), '\n') < 4 && std::chrono::steady_clock::now() < deadline) {
        char buf[4096];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    source.stop();
    ::close(out[0]);
    ::close(out[1]);
    EXPECT_EQ(got,
              R"({"answer":"deny","id":"1","kind":"exec"})" "\n"
              R"({"answer":"flags","flags":1,"kind":"open"})" "\n"
              R"({"error":"dataCorrupted at <root>: The given data was not valid JSON.","line":3})" "\n"
              R"({"answer":"none","kind":"unlink"})" "\n");
    EXPECT_EQ(handled.load(), 3);
    EXPECT_FALSE(source.deliver(AuthMessage{}));  // stopped: nothing reaches the handler
}

TEST(SimAuthSource, ReadsAPlainFileToItsEnd) {
    testing::TempDir dir;
    const auto feed = dir.path() / "feed.jsonl";
    {
        std::FILE* f = std::fopen(feed.c_str(), "w");
        std::fputs(R"({"kind":"exec","path":"/a","process":{"pid":1,"ruid":0}})" "\n"
                   R"({"kind":"exec","path":"/b","process":{"pid":1,"ruid":0}})", f);  // no final line feed
        std::fclose(f);
    }
    const auto outFile = dir.path() / "out";
    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(out, 0);
    std::vector<std::string> seen;
    std::mutex m;
    SimAuthSource source({.feed = feed, .outputFd = out, .failCreation = std::nullopt, .failSubscription = false});
    ASSERT_TRUE(source.start({AuthKind::exec}, [&](const AuthMessage& msg, AuthResponder& r) {
        std::lock_guard lock(m);
        seen.push_back(*msg.path);
        r.respond(AuthResult::allow);
    }));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        {
            std::lock_guard lock(m);
            if (seen.size() == 2 || std::chrono::steady_clock::now() > deadline) break;
        }
        std::this_thread::sleep_for(5ms);
    }
    source.stop();
    ::close(out);
    EXPECT_EQ(seen, (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(testing::fileContents(outFile), R"({"answer":"allow","kind":"exec"})" "\n"
                                              R"({"answer":"allow","kind":"exec"})" "\n");
}

}  // namespace
}  // namespace mirelane
