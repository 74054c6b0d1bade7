#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>

#include <sodium.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <atomic>
#include <fstream>

#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/identity/Base64.h"
#include "MirelaneApple/identity/CryptoPrimitives.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/linux/DebPackageVerifier.h"
#include "MirelanePlatform/sim/SimPackageVerifier.h"
#include "mirelaned/core/DaemonStateTestSupport.h"
#include "mirelaned/core/HexString.h"
#include "mirelaned/protections/UpdateChecker.h"
#include "mirelaned/http/UpdateRoutes.h"
#include "support/ChildStandIn.h"
#include "support/FakeHttpServer.h"
#include "support/ResidentMemory.h"
#include "support/TempRoot.h"
#include "support/UnixSocketClient.h"
#include "support/UpdatePackages.h"

using namespace mirelane;
using namespace mirelane::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

std::string sha256Hex(std::string_view data) {
    return joinedHexString(crypto::sha256(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())));
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

class UpdateRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        crypto_sign_keypair(pk, sk);
        verifier = std::make_unique<SimPackageVerifier>(
            base64::encode(std::string_view(reinterpret_cast<const char*>(pk), sizeof pk)));
        state = world.start();
        checker = std::make_unique<UpdateChecker>(
            *state, UpdateChecker::Options{web.baseUrl() + "/downloads/latest.json", std::chrono::milliseconds(600)});
        services = std::make_unique<UpdateRouteServices>(
            UpdateRouteServices{*state, *checker, *verifier, std::chrono::milliseconds(5000), std::chrono::milliseconds(5000)});
        ASSERT_TRUE(server.listen(Paths::daemonSocket()).has_value());
        registerUpdateRoutes(table, *services);
        web.setHandler([this](const FakeHttpServer::Request& r) -> FakeHttpServer::Response {
            if (r.target == "/downloads/latest.json") return {200, manifest.dump()};
            if (r.target == "/pkg/Mirelane.pkg") return {200, packageBytes};
            return {404, ""};
        });
    }

    std::string sign(std::string_view data) const {
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
        return base64::encode(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
    }

    json goodManifest() const {
        return {{"version", "9.0.0"},
                {"build", "900"},
                {"url", web.baseUrl() + "/pkg/Mirelane.pkg"},
                {"sha256", upper(sha256Hex(packageBytes))},
                {"sizeBytes", packageBytes.size()},
                {"signature", sign(packageBytes)}};
    }

    void offer(const json& m) {
        auto decoded = plainJSONDecoder().decode<AvailableUpdate>(m.dump());
        ASSERT_TRUE(decoded.has_value());
        state->update([&](DaemonState::Fields& f) { f.availableUpdate = *decoded; });
    }

    HTTPReply post(const std::string& path) { return requestHTTP(Paths::daemonSocket(), "POST", path); }

    std::vector<std::string> apiLines(LogLevel level) {
        std::vector<std::string> out;
        for (const auto& r : captured()) {
            if (r.category == "api" && r.level == level) out.push_back(r.message);
        }
        return out;
    }
    std::vector<SystemLogRecord> captured() {
        std::lock_guard lock(logMutex);
        return records;
    }

    static std::vector<std::string> cacheFiles() {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(updateCacheFolder(), ec)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }

    StateWorld world;
    std::mutex logMutex;
    std::vector<SystemLogRecord> records;
    struct Sink {
        UpdateRoutesTest* self;
        explicit Sink(UpdateRoutesTest* t) : self(t) {
            SystemLog::setSinkForTesting([t](const SystemLogRecord& r) {
                std::lock_guard lock(t->logMutex);
                t->records.push_back(r);
            });
        }
        ~Sink() { SystemLog::setSinkForTesting({}); }
    } sink{this};
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    std::unique_ptr<SimPackageVerifier> verifier;
    std::string packageBytes = simPackage("9.0.0+900", std::string(100'000, 'p'));
    json manifest;
    // After what its handlers read, so that it stops before they go.
    FakeHttpServer web;
    std::unique_ptr<DaemonState> state;
    std::unique_ptr<UpdateChecker> checker;
    std::unique_ptr<UpdateRouteServices> services;
    AdminAuthorization auth{world.clock};
    DaemonHTTPServer server;
    RouteTable table{server, auth};
};

}  // namespace

TEST_F(UpdateRoutesTest, ChecksTheManifestThenDownloadsAndAcceptsAGoodPackage) {
    manifest = goodManifest();
    auto reply = post("/update/check");
    ASSERT_EQ(reply.status, 200);
    auto status = json::parse(reply.body);
    ASSERT_TRUE(status.contains("availableUpdate")) << reply.body;
    EXPECT_EQ(status["availableUpdate"]["build"], "900");

    for (int round = 0; round < 2; ++round) {  // a second install replaces the first package
        reply = post("/update/install");
        ASSERT_EQ(reply.status, 200) << reply.body;
        const auto body = json::parse(reply.body);
        const auto package = updateCacheFolder() / "Mirelane-9.0.0-900.pkg";
        EXPECT_EQ(body, (json{{"success", true}, {"path", package.string()}, {"sizeBytes", packageBytes.size()}}));
        EXPECT_EQ(files::readFile(package).value_or(""), packageBytes);
        struct stat st {};
        ASSERT_EQ(::stat(package.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        EXPECT_EQ(cacheFiles(), (std::vector<std::string>{"Mirelane-9.0.0-900.pkg"}));
    }
    EXPECT_EQ(apiLines(LogLevel::info).back(), "update PKG downloaded to " +
                                                   (updateCacheFolder() / "Mirelane-9.0.0-900.pkg").string() + " (" +
                                                   std::to_string(packageBytes.size()) + " bytes)");

    // A manifest that is not newer clears the offer.
    manifest["version"] = "0.1";
    manifest["build"] = "1";
    status = json::parse(post("/update/check").body);
    EXPECT_FALSE(status.contains("availableUpdate"));
}

TEST_F(UpdateRoutesTest, RefusesTamperedTraversingAndFailedDownloadsLeavingNoFile) {
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        std::string error;  // after "download failed: "; a prefix when it ends in '('
    };
    const std::string tampered = packageBytes + "evil";
    const std::vector<Case> cases = {
        {"tampered package, digest updated",
         [&](json& m) {
             m["sha256"] = sha256Hex(tampered);
             packageBytes = tampered;
         },
         "package signature rejected: package signature invalid"},
        {"digest mismatch", [](json& m) { m["sha256"] = std::string(64, '0'); },
         "sha256 mismatch (expected " + std::string(64, '0') + ", got "},
        {"no signature", [](json& m) { m.erase("signature"); }, "package signature rejected: package signature missing"},
        {"traversing version", [](json& m) { m["version"] = "../../../Library/LaunchDaemons/x"; },
         "invalid version or build in the manifest"},
        {"dot-dot build", [](json& m) { m["build"] = ".."; }, "invalid version or build in the manifest"},
        {"missing package", [&](json& m) { m["url"] = web.baseUrl() + "/pkg/none"; }, "download HTTP 404"},
    };
    const std::string original = packageBytes;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        packageBytes = original;
        json m = goodManifest();
        c.change(m);
        offer(m);
        const auto reply = post("/update/install");
        EXPECT_EQ(reply.status, 500);
        const std::string error = json::parse(reply.body)["error"];
        EXPECT_EQ(error.rfind("download failed: " + c.error, 0), 0u) << error;
        EXPECT_EQ(apiLines(LogLevel::error).back(), "update " + error);
        EXPECT_TRUE(cacheFiles().empty()) << cacheFiles().front();
    }
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists(Paths::under("/Library/LaunchDaemons/x"), ec));
}

TEST_F(UpdateRoutesTest, AnswersWithoutAnOfferAndRefusesPlainRemoteURLs) {
    auto reply = post("/update/install");
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(reply.body, R"({"error":"no update available"})");
    EXPECT_FALSE(std::filesystem::exists(updateCacheFolder()));

    for (const char* url : {"http://example.com/Mirelane.pkg", "file:///etc/passwd", "not a url"}) {
        json m = goodManifest();
        m["url"] = url;
        offer(m);
        reply = post("/update/install");
        EXPECT_EQ(reply.status, 500) << url;
        EXPECT_EQ(reply.body, R"({"error":"manifest URL invalid"})") << url;
    }
}

TEST_F(UpdateRoutesTest, ATimedOutDownloadLeavesNoPartialFile) {
    services->downloadTimeout = 300ms;
    web.setHandler([bytes = packageBytes](const FakeHttpServer::Request&) {
        return FakeHttpServer::Response{200, bytes, {}, std::chrono::milliseconds(1500)};
    });
    offer(goodManifest());
    const auto reply = handleUpdateInstall(*services);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, R"({"error":"download failed: timed out"})");
    EXPECT_TRUE(cacheFiles().empty());
}

TEST_F(UpdateRoutesTest, CheckAnswersWithinItsWaitWhenTheManifestServerIsSilent) {
    services->checkWait = 200ms;
    web.setHandler([](const FakeHttpServer::Request&) {
        return FakeHttpServer::Response{200, "{}", {}, std::chrono::milliseconds(3000)};
    });
    const auto started = std::chrono::steady_clock::now();
    const auto reply = handleUpdateCheck(*services);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "not the server's three seconds";
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(json::parse(reply.body).contains("isSetupComplete"));
}

// Any local user may ask for a check without proof: another user's asks
// start at most one check a minute (each check writes its lines), the others
// within it answered from that one; root's always start one.
TEST_F(UpdateRoutesTest, AnotherUsersChecksStartOneAMinute) {
    std::atomic<int> fetched{0};
    manifest = goodManifest();
    web.setHandler([&](const FakeHttpServer::Request& r) -> FakeHttpServer::Response {
        if (r.target != "/downloads/latest.json") return {404, ""};
        ++fetched;
        return {200, manifest.dump()};
    });
    UpdateRouteServices throttled = *services;
    throttled.requests = std::make_shared<UpdateCheckRequests>();
    const auto from = [](uid_t uid) {
        HTTPRequest request;
        request.peer = PeerCredentials{uid, 1};
        return request;
    };
    for (int i = 0; i < 20; ++i) {
        const auto reply = handleUpdateCheck(throttled, from(65534));
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_TRUE(json::parse(reply.body).contains("availableUpdate")) << reply.body;
    }
    EXPECT_EQ(fetched.load(), 1);
    // Each user's minute is its own: another's first check is made, not
    // answered from the first user's.
    EXPECT_EQ(handleUpdateCheck(throttled, from(65533)).status, 200);
    EXPECT_EQ(fetched.load(), 2);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(handleUpdateCheck(throttled, from(0)).status, 200);
    EXPECT_EQ(fetched.load(), 4);
}

// Any local user may ask for the install without proof: a package fetched
// and checked is answered again without a fetch while it lies as it was
// left, calls at once share one fetch, and each user (root and the daemon's
// own apart) starts at most one fetch of a release, whatever it gave.
TEST_F(UpdateRoutesTest, APackageIsFetchedOnceAndEachUserStartsOneFetchPerRelease) {
    std::map<std::string, int> fetches;
    std::mutex fetchesMutex;
    web.setHandler([&](const FakeHttpServer::Request& r) -> FakeHttpServer::Response {
        {
            std::lock_guard lock(fetchesMutex);
            ++fetches[r.target];
        }
        if (r.target == "/pkg/Mirelane.pkg") return {200, packageBytes, {}, 300ms};
        return {404, ""};
    });
    auto fetchesOf = [&](const std::string& target) {
        std::lock_guard lock(fetchesMutex);
        return fetches[target];
    };
    UpdateRouteServices s = *services;
    s.daemonUID = 4242;  // so the test's own user, were it not root, is the daemon's
    s.installs = std::make_shared<UpdateInstalls>();
    const auto from = [](uid_t uid) {
        HTTPRequest request;
        request.peer = PeerCredentials{uid, 1};
        return request;
    };
    const auto package = updateCacheFolder() / "Mirelane-9.0.0-900.pkg";
    const HTTPResponse good{200, json{{"success", true}, {"path", package.string()}, {"sizeBytes", packageBytes.size()}}
                                     .dump()};
    offer(goodManifest());

    std::vector<std::future<HTTPResponse>> atOnce;
    for (uid_t uid : {65534u, 65534u, 65533u, 0u})
        atOnce.push_back(std::async(std::launch::async, [&, uid] { return handleUpdateInstall(s, from(uid)); }));
    for (auto& reply : atOnce) {
        const HTTPResponse r = reply.get();
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, good.body);
    }
    EXPECT_EQ(fetchesOf("/pkg/Mirelane.pkg"), 1);
    for (uid_t uid : {65534u, 65533u, 65532u, 0u}) EXPECT_EQ(handleUpdateInstall(s, from(uid)).body, good.body);
    EXPECT_EQ(fetchesOf("/pkg/Mirelane.pkg"), 1) << "fetched and checked: answered again";

    // The package changed in the cache: fetched and checked again.
    ASSERT_TRUE(files::writeFileAtomically(package, "changed", 0644).has_value());
    EXPECT_EQ(handleUpdateInstall(s, from(0)).body, good.body);
    EXPECT_EQ(fetchesOf("/pkg/Mirelane.pkg"), 2);
    EXPECT_EQ(files::readFile(package).value_or(""), packageBytes);

    // A release whose fetch fails: each user's first call fetches, the
    // user's later ones answer that failure; root tries each time.
    json failing = goodManifest();
    failing["url"] = web.baseUrl() + "/pkg/none";
    offer(failing);
    const HTTPResponse first = handleUpdateInstall(s, from(65534));
    EXPECT_EQ(first.status, 500);
    const std::string failure = first.body;
    EXPECT_TRUE(failure.starts_with(R"({"error":"download failed: download HTTP 404)")) << failure;
    for (int i = 0; i < 2; ++i) {
        const HTTPResponse r = handleUpdateInstall(s, from(65534));
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, failure);
    }
    EXPECT_EQ(fetchesOf("/pkg/none"), 1);
    EXPECT_EQ(handleUpdateInstall(s, from(65533)).body, failure);
    EXPECT_EQ(fetchesOf("/pkg/none"), 2);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(handleUpdateInstall(s, from(0)).body, failure);
    EXPECT_EQ(fetchesOf("/pkg/none"), 4);

    // Another release offered: the user may fetch once more.
    failing["version"] = "9.0.1";
    offer(failing);
    EXPECT_EQ(handleUpdateInstall(s, from(65534)).status, 500);
    EXPECT_EQ(handleUpdateInstall(s, from(65534)).status, 500);
    EXPECT_EQ(fetchesOf("/pkg/none"), 5);
}

// A check that could not be made is not an answer that no update exists:
// the reply says why it failed, from a sandbox root (where no call leaves
// the machine) as from a manifest server that fails.
TEST_F(UpdateRoutesTest, ACheckThatFailedSaysWhyInsteadOfAStatus) {
    struct Case {
        std::string url;  // the manifest's; empty: the stand-in's
        FakeHttpServer::Response answer;
        std::string why;  // after "Couldn't check for updates: "
    };
    const std::vector<Case> cases = {
        {"https://updates.mirelane.example/downloads/latest.json", {200, "{}"},
         "not contacting updates.mirelane.example from a sandbox root"},
        {"", {503, "busy"}, "the update server answered 503"},
        {"", {200, "not a manifest"}, "the update manifest could not be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        web.setHandler([&](const FakeHttpServer::Request&) { return c.answer; });
        UpdateChecker failing(*state, UpdateChecker::Options{c.url.empty() ? web.baseUrl() + "/downloads/latest.json"
                                                                             : c.url,
                                                             std::chrono::milliseconds(2000)});
        const auto reply = handleUpdateCheck(UpdateRouteServices{*state, failing, *verifier, 5000ms, 5000ms});
        EXPECT_EQ(reply.status, 502);
        const auto body = json::parse(reply.body, nullptr, false);
        ASSERT_TRUE(body.is_object() && body.contains("error")) << reply.body;
        EXPECT_TRUE(body["error"].get<std::string>().starts_with("Couldn't check for updates: " + c.why)) << reply.body;
    }
}

// A 256 MiB package served from disk by Python's own http.server: its digest
// is taken while it streams to the cache folder, so the route never holds
// it (it read the whole file back to hash it).
TEST_F(UpdateRoutesTest, ALargePackageIsNeverHeldInMemory) {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    constexpr std::size_t kSize = 256u << 20;
    TempDir served;
    json m = goodManifest();
    {
        // The version's head, then zeros: a sparse file on the server's side.
        std::string bytes = simPackage("9.0.0+900", "");
        bytes.resize(kSize, '\0');
        m["sha256"] = sha256Hex(bytes);
        m["signature"] = sign(bytes);
        m["sizeBytes"] = kSize;
    }
    {
        std::ofstream(served.path() / "Mirelane.pkg") << simPackage("9.0.0+900", "");
        std::filesystem::resize_file(served.path() / "Mirelane.pkg", kSize);
    }
    ChildStandIn files;
    ASSERT_TRUE(files.startFileServer(served.path().string()))
        << files.firstLine();
    m["url"] = "http://127.0.0.1:" + std::to_string(files.port()) + "/Mirelane.pkg";
    offer(m);
    services->downloadTimeout = 60'000ms;
    ResidentPeak memory;
    const auto reply = handleUpdateInstall(*services);
    memory.stop();
    expectGrowthBelow(memory, 100 * kMiB);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["sizeBytes"], kSize);
    EXPECT_EQ(files::fileSize(updateCacheFolder() / "Mirelane-9.0.0-900.pkg"), kSize);
}

// A download cut off with the daemon leaves its temporary file in the cache
// folder; registering the routes at start removes it, and only it.
TEST_F(UpdateRoutesTest, UnfinishedDownloadsAreRemovedAtStart) {
    ASSERT_TRUE(files::makeDirectories(updateCacheFolder()).has_value());
    for (const char* name : {"ml-download-a1B2c3", "ml-download-Zz9y8x", "Mirelane-9.0.0-900.pkg", "notes.txt"})
        ASSERT_TRUE(files::writeFileAtomically(updateCacheFolder() / name, "partial", 0600).has_value());
    DaemonHTTPServer other;
    RouteTable otherTable{other, auth};
    registerUpdateRoutes(otherTable, *services);
    EXPECT_EQ(cacheFiles(), (std::vector<std::string>{"Mirelane-9.0.0-900.pkg", "notes.txt"}));
    const auto lines = apiLines(LogLevel::info);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "removed 2 unfinished update download(s)"), lines.end())
        << ::testing::PrintToString(lines);
}

TEST(HexString, GivesTwoLowerCaseDigitsPerByte) {
    std::array<std::uint8_t, 32> digest{};
    digest[0] = 10;
    digest[1] = 255;
    digest[31] = 0x7f;
    const auto pieces = hexString(digest);
    ASSERT_EQ(pieces.size(), 32u);
    EXPECT_EQ(pieces[0], "0a");
    EXPECT_EQ(pieces[1], "ff");
    EXPECT_EQ(pieces[2], "00");
    EXPECT_EQ(pieces[31], "7f");
    EXPECT_EQ(joinedHexString(digest), "0aff" + std::string(58, '0') + "7f");
}

TEST(UpdateChecker, ComparesDottedVersions) {
    EXPECT_EQ(UpdateChecker::compareDottedVersions("1.0.1", "1.0.1"), 0);
    EXPECT_EQ(UpdateChecker::compareDottedVersions("1.0", "1.0.0"), 0);
    EXPECT_EQ(UpdateChecker::compareDottedVersions("1.0.2", "1.0.10"), -1);
    EXPECT_EQ(UpdateChecker::compareDottedVersions("2", "1.9.9"), 1);
    EXPECT_EQ(UpdateChecker::compareDottedVersions("1.0-beta", "1.0"), std::nullopt);
}

// The route follows the self-install's rule: a package installed before is
// refused (the route never read the installed digests), and so is any when
// the installed-digests file cannot be read or is oversized; its line ends
// do not matter.
TEST_F(UpdateRoutesTest, APackageInstalledBeforeIsRefused) {
    const std::string digest = sha256Hex(packageBytes);
    const auto file = Paths::appSupport() / "update-installed-digests.txt";
    struct Case {
        const char* what;
        std::optional<std::string> text;  // none: a folder in its place
        bool served;
    };
    std::string oversized;
    while (oversized.size() < 100'000) oversized += std::string(64, 'b') + "\n";
    const std::vector<Case> cases = {
        {"other digests", std::string(64, 'a') + "\n", true},
        {"the digest, LF", std::string(64, 'a') + "\n" + digest + "\n", false},
        {"the digest, CRLF", digest + "\r\n", false},
        {"oversized", oversized, false},
        {"unreadable", std::nullopt, false},
    };
    manifest = goodManifest();
    offer(manifest);
    ASSERT_TRUE(files::makeDirectories(Paths::appSupport()).has_value());
    for (const Case& c : cases) {
        std::error_code ec;
        std::filesystem::remove_all(file, ec);
        if (c.text) ASSERT_TRUE(files::writeFileAtomically(file, *c.text, 0644).has_value());
        else std::filesystem::create_directories(file);
        web.clearRequests();
        const auto reply = post("/update/install");
        EXPECT_EQ(reply.status == 200, c.served) << c.what << ": " << reply.status << " " << reply.body;
        if (!c.served) {
            EXPECT_EQ(reply.status, 409) << c.what;
            EXPECT_TRUE(web.requests().empty()) << c.what << ": refused before any download";
        }
        std::filesystem::remove_all(file, ec);
    }
}

// The route follows the self-install's rule on versions too: the manifest's
// version is the server's word, the signature covers only the bytes, so a
// validly signed package whose own version is not newer than the running
// one is refused, on the simulated platform's packages and on real Debian
// package files alike (it was downloaded and handed on as the newer build).
TEST_F(UpdateRoutesTest, APackageWhoseOwnVersionIsNotNewerIsRefused) {
    VersionedPackages packages(std::string_view(reinterpret_cast<const char*>(pk), sizeof pk));
    using Case = VersionedPackages::Case;
    // The running release is 1.0.1+421; the manifest offers 9.0.0+900.
    const std::vector<Case> cases = {
        {false, "1.0.0+999", false}, {false, "1.0.1+421", false}, {false, "1.0.1+422", true},
        {false, nullptr, false},     {true, "1.0.0+999", false},  {true, "1.0.1+421", false},
        {true, "1.0.1+422", true},   {true, nullptr, false},
    };
    for (const Case& c : cases) {
        const std::string what = VersionedPackages::name(c);
        packageBytes = packages.bytes(c, "payload");
        ASSERT_FALSE(packageBytes.empty()) << what;
        std::error_code ec;
        std::filesystem::remove_all(updateCacheFolder(), ec);
        offer(goodManifest());
        PackageVerifier& checks = c.deb ? static_cast<PackageVerifier&>(packages.debian()) : *verifier;
        const auto reply = handleUpdateInstall(UpdateRouteServices{*state, *checker, checks, 5000ms, 5000ms});
        if (c.accepted) {
            EXPECT_EQ(reply.status, 200) << what << ": " << reply.body;
            EXPECT_EQ(cacheFiles(), (std::vector<std::string>{"Mirelane-9.0.0-900.pkg"})) << what;
            continue;
        }
        EXPECT_EQ(reply.status, 409) << what << ": " << reply.body;
        const std::string error = json::parse(reply.body, nullptr, false).value("error", "");
        EXPECT_TRUE(error.starts_with("update refused: the package's own version ")) << what << ": " << error;
        if (c.version) {
            EXPECT_EQ(error, "update refused: the package's own version " + std::string(c.version) +
                                 " is not newer than the running 1.0.1+421")
                << what;
        }
        EXPECT_TRUE(cacheFiles().empty()) << what << ": no package kept";
    }
}
