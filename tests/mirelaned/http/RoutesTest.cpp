#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/sim/SimAdminRights.h"
#include "mirelaned/core/OpLog.h"
#include "mirelaned/http/Routes.h"
#include "support/FakeClock.h"
#include "support/TempRoot.h"
#include "support/UnixSocketClient.h"

using namespace mirelane;
using namespace mirelane::testing;
using nlohmann::json;

namespace {

class RoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        root.makeSystemFolders();
        socket = Paths::daemonSocket();
        ASSERT_TRUE(server.listen(socket).has_value());
        registerRoutes(table, {rights, opLog});
        opLog.drainAll();  // the right's registration note
    }

    std::vector<json> drained() {
        std::vector<json> out;
        for (const auto& line : opLog.drainAll()) out.push_back(json::parse(line));
        return out;
    }

    TempRoot root;
    FakeClock clock;
    std::filesystem::path socket;
    SimAdminRights rights;
    OpLog opLog{clock};
    AdminAuthorization auth{clock};
    DaemonHTTPServer server;
    RouteTable table{server, auth};
};

}  // namespace

TEST_F(RoutesTest, RegistersTheRightAndTheRoutesInTableOrder) {
    EXPECT_TRUE(rights.rule("local.mirelane.admin").has_value());
    const auto entries = table.entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].path, "/oplog/append");
    EXPECT_EQ(entries[1].path, "/auth-challenge");
    EXPECT_EQ(entries[2].path, "/filter/begin-bind");
    for (const auto& e : entries) {
        EXPECT_EQ(e.method, "POST");
        EXPECT_EQ(e.proof, AdminProof::none);
    }
    EXPECT_EQ(requestHTTP(socket, "GET", "/oplog/append").status, 404);
    EXPECT_EQ(requestHTTP(socket, "POST", "/auth-challenge").status, 200);
}

// A valid append body of exactly `size` bytes.
std::string padded(std::size_t size) {
    const std::string head = R"({"kind":"pad","fields":{"msg":")";
    const std::string tail = R"("}})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(RoutesTest, OplogAppendTakesFlatEntriesOfAValidKind) {
    const std::string k64(64, 'k');
    const std::string invalidBody = R"({"error":"invalid request body"})";
    const std::string invalidKind = R"({"error":"invalid kind"})";
    const std::string nested = R"({"error":"nested fields not allowed"})";
    struct Case {
        std::optional<std::string> body;
        int status;
        std::string reply;
        json entry;  // members the appended entry must hold; null: nothing appended
    };
    const std::vector<Case> cases = {
        {R"({"kind":"diag_log"})", 200, R"({"ok":true})", {{"kind", "diag_log"}, {"t", "2026-01-01T00:00:00Z"}}},
        {R"({"kind":"diag_log","fields":{"source":"local.mirelane.app","msg":"hello"}})", 200, R"({"ok":true})",
         {{"kind", "diag_log"}, {"source", "local.mirelane.app"}, {"msg", "hello"}}},
        {R"({"kind":"x","fields":"text"})", 200, R"({"ok":true})", {{"kind", "x"}}},
        {R"({"kind":"x","fields":{"a":null,"n":1.5,"b":true}})", 200, R"({"ok":true})",
         {{"a", nullptr}, {"n", 1.5}, {"b", true}}},
        {R"({"kind":"x","fields":{"kind":"Other-Kind","t":"then"}})", 200, R"({"ok":true})",
         {{"kind", "Other-Kind"}, {"t", "then"}}},
        {R"({"kind":")" + k64 + R"("})", 200, R"({"ok":true})", {{"kind", k64}}},
        {R"({"kind":")" + k64 + R"(k"})", 400, invalidKind, nullptr},
        {R"({"kind":"Diag"})", 400, invalidKind, nullptr},
        {R"({"kind":"diag-log"})", 400, invalidKind, nullptr},
        {R"({"kind":"diag log"})", 400, invalidKind, nullptr},
        {R"({"kind":""})", 400, invalidKind, nullptr},
        {R"({"kind":"x","fields":{"a":{"b":1}}})", 400, nested, nullptr},
        {R"({"kind":"x","fields":{"a":[1]}})", 400, nested, nullptr},
        {R"([{"kind":"x"}])", 400, invalidBody, nullptr},
        {R"({})", 400, invalidBody, nullptr},
        {R"({"kind":5})", 400, invalidBody, nullptr},
        {R"({"fields":{}})", 400, invalidBody, nullptr},
        {R"({"kind":"x")", 400, invalidBody, nullptr},
        {std::nullopt, 400, invalidBody, nullptr},
        // Nesting beyond what any record needs is refused before a tree is built.
        {R"({"kind":"x","fields":{"a":)" + std::string(30'000, '[') + std::string(30'000, ']') + "}}", 400,
         invalidBody, nullptr},
        {R"({"kind":"x","fields":{"a":)" + std::string(60'000, '['), 400, invalidBody, nullptr},
        // The body cap: exactly 64 KiB is taken, one byte more is not.
        {padded(64 * 1024), 200, R"({"ok":true})", {{"kind", "pad"}}},
        {padded(64 * 1024 + 1), 413, R"({"error":"request too large"})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.value_or("<no body>").substr(0, 200));
        const auto reply = c.body ? requestHTTP(socket, "POST", "/oplog/append", *c.body)
                                  : requestHTTP(socket, "POST", "/oplog/append");
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.reply);
        const auto entries = drained();
        if (c.entry.is_null()) {
            EXPECT_TRUE(entries.empty());
            continue;
        }
        ASSERT_EQ(entries.size(), 1u);
        for (const auto& [key, value] : c.entry.items()) EXPECT_EQ(entries[0].at(key), value) << key;
    }
    // Nothing but "t" and "kind" without fields.
    requestHTTP(socket, "POST", "/oplog/append", R"({"kind":"diag_log"})");
    const auto bare = drained();
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_EQ(bare[0].size(), 2u);
}

TEST_F(RoutesTest, BeginBindRecordsTheEpochInTheOperationLog) {
    const auto reply = requestHTTP(socket, "POST", "/filter/begin-bind");
    ASSERT_EQ(reply.status, 200);
    const std::string epoch = json::parse(reply.body).at("epoch");
    const auto entries = drained();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].at("kind"), "diag_log");
    EXPECT_EQ(entries[0].at("msg"), "filter/begin-bind: minted epoch " + epoch);
}
