#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sys/stat.h>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "mirelaned/http/DaemonHTTPServer.h"
#include "mirelaned/http/FilterBindEpoch.h"
#include "support/TempRoot.h"
#include "support/UnixSocketClient.h"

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
