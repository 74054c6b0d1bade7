#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MirelanePlatform/FlowSource.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/sim/SimFlowSource.h"
#include "support/TempRoot.h"

using namespace mirelane;
using namespace std::chrono_literals;

namespace {

// Answers from a script and remembers what it was asked.
class ScriptedProvider final : public FlowProvider {
public:
    NewFlowVerdict newVerdict = NewFlowVerdict::allow();
    DataVerdict dataVerdict = DataVerdict::allow();
    std::vector<Flow> newFlows;
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> data;
    int completes = 0;

    void startFilter(StartCompletion completion) override { completion(std::nullopt); }
    void stopFilter(FilterStopReason, std::function<void()> completion) override { completion(); }
    NewFlowVerdict handleNewFlow(const Flow& flow) override {
        newFlows.push_back(flow);
        return newVerdict;
    }
    DataVerdict handleOutboundData(const Flow&, std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
        data.emplace_back(offset, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        return dataVerdict;
    }
    DataVerdict handleOutboundDataComplete(const Flow&) override {
        ++completes;
        return DataVerdict::allow();
    }
};

int connectTo(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string readLine(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

}  // namespace

TEST(SimFlowSource, NewFlowLinesBecomeFlowsAndVerdictLines) {
    ScriptedProvider provider;
    std::mutex providerMutex;
    SimFlowSource::Conversation talk(provider, providerMutex);

    EXPECT_EQ(talk.answer(R"({"event":"new","id":"f1","remoteHost":"203.0.113.5","remotePort":"443"})"),
              R"({"id":"f1","verdict":"allow"})");
    ASSERT_EQ(provider.newFlows.size(), 1u);
    // A copy: the provider's list grows below.
    const Flow socketFlow = provider.newFlows[0];
    EXPECT_TRUE(socketFlow.isSocketFlow);
    EXPECT_FALSE(socketFlow.urlHost);
    ASSERT_TRUE(socketFlow.remoteEndpoint);
    EXPECT_EQ(socketFlow.remoteEndpoint->hostname, "203.0.113.5");
    EXPECT_EQ(socketFlow.remoteEndpoint->port, "443");
    EXPECT_EQ(socketFlow.identifierText().size(), 36u);

    provider.newVerdict = NewFlowVerdict::drop();
    EXPECT_EQ(talk.answer(R"({"event":"new","id":"f2","url":"https://user@X.Example.com:8443/a?b","remotePort":443})"),
              R"({"id":"f2","verdict":"drop"})");
    ASSERT_EQ(provider.newFlows.size(), 2u);
    EXPECT_EQ(provider.newFlows[1].urlHost, "X.Example.com");
    EXPECT_EQ(provider.newFlows[1].remoteEndpoint->port, "443");
    EXPECT_NE(provider.newFlows[1].identifier, socketFlow.identifier);

    // A flow known only by its URL is a browser flow.
    provider.newVerdict = NewFlowVerdict::allow();
    talk.answer(R"({"event":"new","id":"f3","url":"http://[::1]:80/"})");
    EXPECT_FALSE(provider.newFlows[2].isSocketFlow);
    EXPECT_EQ(provider.newFlows[2].urlHost, "::1");
    talk.answer(R"({"event":"new","id":"f4","url":"about:blank","remoteHostname":"a.test"})");
    EXPECT_TRUE(provider.newFlows[3].isSocketFlow);
    EXPECT_FALSE(provider.newFlows[3].urlHost);
    EXPECT_EQ(provider.newFlows[3].remoteHostname, "a.test");
}

TEST(SimFlowSource, WatchedFlowsTakeDataAndEndLines) {
    ScriptedProvider provider;
    std::mutex providerMutex;
    SimFlowSource::Conversation talk(provider, providerMutex);
    provider.newVerdict = NewFlowVerdict::filterData(4096);
    EXPECT_EQ(talk.answer(R"({"event":"new","id":"w","remotePort":"443"})"),
              R"({"id":"w","verdict":"peek","peekBytes":4096})");

    provider.dataVerdict = DataVerdict::passAndPeek(3, 1);
    EXPECT_EQ(talk.answer(R"({"event":"data","id":"w","hex":"16030A"})"),
              R"({"id":"w","verdict":"pass","passBytes":3,"peekBytes":1})");
    EXPECT_EQ(talk.answer(R"({"event":"data","id":"w","hex":"ff"})"),
              R"({"id":"w","verdict":"pass","passBytes":3,"peekBytes":1})");
    ASSERT_EQ(provider.data.size(), 2u);
    EXPECT_EQ(provider.data[0], (std::pair<std::uint64_t, std::vector<std::uint8_t>>{0, {0x16, 0x03, 0x0A}}));
    EXPECT_EQ(provider.data[1].first, 3u);  // the offset moves on with the bytes seen
    EXPECT_EQ(talk.answer(R"({"event":"end","id":"w"})"), R"({"id":"w","verdict":"allow"})");
    EXPECT_EQ(provider.completes, 1);
    // Ended: no more data for it.
    EXPECT_EQ(talk.answer(R"({"event":"data","id":"w","hex":"00"})"),
              R"({"id":"w","error":"no watched flow with this id"})");

    // A final data verdict ends the watch too.
    talk.answer(R"({"event":"new","id":"v","remotePort":"443"})");
    provider.dataVerdict = DataVerdict::drop();
    EXPECT_EQ(talk.answer(R"({"event":"data","id":"v","hex":""})"), R"({"id":"v","verdict":"drop"})");
    EXPECT_EQ(talk.answer(R"({"event":"end","id":"v"})"), R"({"id":"v","error":"no watched flow with this id"})");

    // An allowed flow is not watched.
    provider.newVerdict = NewFlowVerdict::allow();
    talk.answer(R"({"event":"new","id":"a","remotePort":"80"})");
    EXPECT_EQ(talk.answer(R"({"event":"end","id":"a"})"), R"({"id":"a","error":"no watched flow with this id"})");
}

TEST(SimFlowSource, EveryUnusableLineGetsOneErrorLine) {
    ScriptedProvider provider;
    std::mutex providerMutex;
    SimFlowSource::Conversation talk(provider, providerMutex);
    provider.newVerdict = NewFlowVerdict::filterData(1);
    talk.answer(R"({"event":"new","id":"w","remotePort":"443"})");
    const std::vector<std::pair<std::string, std::string>> cases{
        {"not json", R"({"error":"not a JSON object"})"},
        {"[1,2]", R"({"error":"not a JSON object"})"},
        {R"({"event":"new"})", R"({"error":"\"id\" is missing"})"},
        {R"({"event":"new","id":7})", R"({"error":"\"id\" must be a string"})"},
        {R"({"id":"x"})", R"({"id":"x","error":"\"event\" is missing"})"},
        {R"({"id":"x","event":"close"})", R"({"id":"x","error":"unknown \"event\" \"close\""})"},
        {R"({"id":"x","event":"new","url":5})", R"({"id":"x","error":"\"url\" must be a string"})"},
        {R"({"id":"x","event":"new","remotePort":-1})",
         R"({"id":"x","error":"\"remotePort\" must be a string or a whole number"})"},
        {R"({"id":"w","event":"data"})", R"({"id":"w","error":"\"hex\" is missing"})"},
        {R"({"id":"w","event":"data","hex":"abc"})", R"({"id":"w","error":"\"hex\" is not hexadecimal bytes"})"},
        {R"({"id":"w","event":"data","hex":"zz"})", R"({"id":"w","error":"\"hex\" is not hexadecimal bytes"})"},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(talk.answer(line), expected) << line;
    EXPECT_EQ(provider.newFlows.size(), 1u);
    EXPECT_TRUE(provider.data.empty());
}

TEST(SimFlowSource, ApplySettingsRecordsTheRulesOrFailsAsScripted) {
    mirelane::testing::TempRoot root;
    SimFlowSource source;
    FilterSettings settings;
    settings.rules = {{"224.0.0.251", "5353", 32, FilterRule::Protocol::udp}};
    std::optional<std::string> result = "not called";
    source.applySettings(settings, [&](std::optional<std::string> error) { result = error; });
    EXPECT_EQ(result, std::nullopt);
    ASSERT_TRUE(source.appliedSettings());
    EXPECT_EQ(source.appliedSettings()->rules, settings.rules);
    EXPECT_NE(mirelane::testing::fileContents(SimFlowSource::logFile()).find("224.0.0.251:5353/32 udp"), std::string::npos);

    source.setApplySettingsFailure("configuration refused");
    source.applySettings(settings, [&](std::optional<std::string> error) { result = error; });
    EXPECT_EQ(result, "configuration refused");
    source.setApplySettingsFailure(std::nullopt);

    // Driven from outside through its file.
    std::filesystem::create_directories(SimFlowSource::scriptFile().parent_path());
    mirelane::testing::overwriteFile(SimFlowSource::scriptFile(), R"({"applySettingsError":"scripted failure"})");
    source.applySettings(settings, [&](std::optional<std::string> error) { result = error; });
    EXPECT_EQ(result, "scripted failure");
    EXPECT_NE(mirelane::testing::fileContents(SimFlowSource::logFile()).find("applySettings failed: scripted failure"),
              std::string::npos);
}

TEST(SimFlowSource, ServesConversationsOnItsPrivateSocket) {
    mirelane::testing::TempRoot root;
    ScriptedProvider provider;
    SimFlowSource source;
    ASSERT_TRUE(source.startDelivering(provider, [] {}));
    const auto path = SimFlowSource::defaultSocketPath();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second source on the same socket refuses to start.
    SimFlowSource second;
    auto refused = second.startDelivering(provider, [] {});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("already serving"), std::string::npos);

    const int a = connectTo(path);
    const int b = connectTo(path);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    const std::string lines = R"({"event":"new","id":"f1","remotePort":"80"})" "\n\n" R"({"event":"bad")" "\r\n";
    ASSERT_EQ(::write(a, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    EXPECT_EQ(readLine(a), R"({"id":"f1","verdict":"allow"})");
    EXPECT_EQ(readLine(a), R"({"error":"not a JSON object"})");  // the blank line got no answer
    const std::string other = R"({"event":"new","id":"f1","remotePort":"80"})" "\n";
    ASSERT_EQ(::write(b, other.data(), other.size()), static_cast<ssize_t>(other.size()));
    EXPECT_EQ(readLine(b), R"({"id":"f1","verdict":"allow"})");
    ::close(a);

    source.stopDelivering();
    EXPECT_FALSE(std::filesystem::exists(path));
    ::close(b);
    EXPECT_EQ(provider.newFlows.size(), 2u);
}

TEST(SimFlowSource, StreamsEndWithTheirInput) {
    mirelane::testing::TempRoot root;
    ScriptedProvider provider;
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    SimFlowSource source;
    source.useStreams(in[0], out[1]);
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
    ASSERT_TRUE(source.startDelivering(provider, [&] {
        std::lock_guard lock(mutex);
        ended = true;
        cv.notify_all();
    }));
    // A line too long is refused whole; the next one is answered; the last
    // needs no line feed.
    const std::string huge(SimFlowSource::kMaxLineBytes + 10, 'x');
    std::thread writer([&] {
        (void)!::write(in[1], huge.data(), huge.size());
        const std::string rest = "\n" R"({"event":"new","id":"g","remotePort":"80"})" "\n" R"({"event":"new","id":"h"})";
        (void)!::write(in[1], rest.data(), rest.size());
        ::close(in[1]);
    });
    EXPECT_EQ(readLine(out[0]), R"({"error":"line too long"})");
    EXPECT_EQ(readLine(out[0]), R"({"id":"g","verdict":"allow"})");
    EXPECT_EQ(readLine(out[0]), R"({"id":"h","verdict":"allow"})");
    writer.join();
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return ended; }));
    }
    source.stopDelivering();
    ::close(in[0]);
    ::close(out[0]);
    ::close(out[1]);
}
