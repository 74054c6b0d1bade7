// The onboarding event: its body, the kept installation identifier, the
// versions it reports, and the post against a fake server on loopback. Also
// the user defaults and bundle information it reads.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <nlohmann/json.hpp>

#include "Mirelane/core/OnboardingEvents.h"
#include "Mirelane/core/UserDefaults.h"
#include "MirelanePlatform/base/BuildInfo.h"
#include "support/FakeHttpServer.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

using nlohmann::json;
using testing::FakeHttpServer;

bool isUpperCaseUUID(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

class Onboarding : public ::testing::Test {
protected:
    OnboardingEventSender::Environment environment(std::optional<BundleInfo> bundle = BundleInfo{"1.0", "7", {}, {}}) {
        OnboardingEventSender::Environment e;
        e.defaults = &defaults;
        e.bundle = std::move(bundle);
        e.osVersion = "14.5.0";
        e.serverBaseURL = server.baseUrl() + "/";
        return e;
    }
    std::vector<json> bodies() {
        std::vector<json> out;
        for (const auto& r : server.requests()) out.push_back(json::parse(r.body, nullptr, false));
        return out;
    }

    testing::TempRoot root;
    UserDefaults defaults{root.path() / "prefs" / "local.mirelane.mac.json"};
    FakeHttpServer server;
};

TEST_F(Onboarding, PostsTheFiveKeysWithTheStoredIdentifierAndKeepsIt) {
    EXPECT_FALSE(defaults.string(OnboardingEventSender::kInstallIDKey).has_value());
    {
        OnboardingEventSender sender(environment());
        sender.send("mac_app_launched");
        ASSERT_TRUE(server.waitForRequests(1));
        const json props = {{"granted", true}, {"count", 2}};
        sender.send("wizard_step", "kid_account", &props);
        ASSERT_TRUE(server.waitForRequests(2));
    }
    const auto stored = defaults.string(OnboardingEventSender::kInstallIDKey);
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(isUpperCaseUUID(*stored)) << *stored;

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/api/v1/onboarding/event");
        EXPECT_EQ(r.header("content-type"), "application/json");
    }
    const auto sent = bodies();
    EXPECT_EQ(sent[0], (json{{"install_id", *stored}, {"platform", "mac"}, {"event", "mac_app_launched"},
                             {"app_version", "1.0 (7)"}, {"os_version", "14.5.0"}}));
    EXPECT_EQ(sent[1], (json{{"install_id", *stored}, {"platform", "mac"}, {"event", "wizard_step"},
                             {"app_version", "1.0 (7)"}, {"os_version", "14.5.0"}, {"step", "kid_account"},
                             {"properties", {{"granted", true}, {"count", 2}}}}));

    // A later run reads the same identifier from the file.
    UserDefaults reread(defaults.file());
    OnboardingEventSender again(OnboardingEventSender::Environment{&reread, BundleInfo{}, "1.0.0", "http://127.0.0.1:1", {}});
    EXPECT_EQ(again.installID(), *stored);
}

TEST_F(Onboarding, SendReturnsBeforeThePostAndDropsUnserialisableProperties) {
    std::deque<std::function<void()>> handedOver;
    auto e = environment();
    e.runInBackground = [&](std::function<void()> work) { handedOver.push_back(std::move(work)); };
    OnboardingEventSender sender(e);

    sender.send("mac_app_launched", "post_install");
    ASSERT_EQ(handedOver.size(), 1u);
    EXPECT_EQ(server.requestCount(), 0u);
    handedOver.front()();
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_EQ(bodies()[0].value("step", ""), "post_install");

    const json notAnObject = json::array({1, 2});
    const json nonFinite = {{"x", std::nan("")}};
    const json notUTF8 = {{"x", std::string("\xff\xfe")}};
    for (const json* bad : {&notAnObject, &nonFinite, &notUTF8}) {
        sender.send("e", std::nullopt, bad);
        EXPECT_EQ(handedOver.size(), 1u) << bad->dump(-1, ' ', false, json::error_handler_t::replace);
    }
}

TEST_F(Onboarding, NoServerIsSilent) {
    auto e = environment();
    e.serverBaseURL = "http://127.0.0.1:1";  // nothing listens on port 1
    OnboardingEventSender sender(e);
    sender.send("mac_app_launched");
    // The sender's end waits for its post, which fails quietly.
}

TEST(OnboardingVersions, AppVersionText) {
    struct Case {
        std::optional<std::string> shortVersion, build;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"1.0", "7", "1.0 (7)"}, {"1.0", "", "1.0"}, {std::nullopt, "7", " (7)"}, {"1.0", std::nullopt, "1.0"},
        {"2.4.1", "318", "2.4.1 (318)"},
    };
    testing::TempRoot root;
    UserDefaults defaults(root.path() / "d.json");
    for (const auto& c : cases) {
        OnboardingEventSender sender(
            OnboardingEventSender::Environment{&defaults, BundleInfo{c.shortVersion, c.build, {}, {}}, "1.2.3", "x", {}});
        EXPECT_EQ(sender.appVersion(), c.expected);
    }
}

TEST(OnboardingVersions, OperatingSystemVersionFromTheKernelRelease) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"6.1.0-18-amd64", "6.1.0"}, {"5.10", "5.10.0"}, {"6", "6.0.0"},   {"6.1-rc2", "6.1.0"},
        {"6.1.0.5", "6.1.0"},        {"abc", "0.0.0"},  {"", "0.0.0"},     {"4.19.306+x", "4.19.306"},
    };
    for (const auto& [release, expected] : cases) EXPECT_EQ(operatingSystemVersionFrom(release), expected) << release;
    const std::string running = operatingSystemVersion();
    EXPECT_EQ(std::count(running.begin(), running.end(), '.'), 2) << running;
}

TEST(UserDefaultsFile, KeepsValuesAcrossInstancesInAPrivateFile) {
    testing::TempRoot root;
    const auto file = root.path() / "Library" / "Preferences" / "local.mirelane.mac.json";
    {
        UserDefaults defaults(file);
        EXPECT_FALSE(defaults.boolean("flag"));
        EXPECT_FALSE(defaults.string("id").has_value());
        ASSERT_TRUE(defaults.setBoolean("flag", true).has_value());
        ASSERT_TRUE(defaults.setString("id", "ABC").has_value());
    }
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    UserDefaults reread(file);
    EXPECT_TRUE(reread.boolean("flag"));
    EXPECT_EQ(reread.string("id"), "ABC");
    EXPECT_FALSE(reread.string("flag").has_value());  // a flag is not a text
    EXPECT_FALSE(reread.boolean("id"));

    testing::overwriteFile(file, "[1,2");
    UserDefaults corrupt(file);
    EXPECT_FALSE(corrupt.boolean("flag"));
    ASSERT_TRUE(corrupt.setString("id", "NEW").has_value());
    EXPECT_EQ(UserDefaults(file).string("id"), "NEW");
}

// Where an earlier release kept the settings (a Linux home's Library), they
// are read while the new file is missing; the next change writes the new
// file, which is read from then on.
TEST(UserDefaultsFile, ReadsTheEarlierFileUntilTheNewOneIsWritten) {
    testing::TempRoot root;
    const auto earlier = root.path() / "Library" / "Preferences" / "local.mirelane.mac.json";
    const auto file = root.path() / ".config" / "mirelane" / "local.mirelane.mac.json";
    std::filesystem::create_directories(earlier.parent_path());
    testing::overwriteFile(earlier, R"({"installID":"OLD-ID","firstLaunchSent":true})");
    {
        UserDefaults defaults(file, earlier);
        EXPECT_EQ(defaults.string("installID"), "OLD-ID");
        EXPECT_TRUE(defaults.boolean("firstLaunchSent"));
        EXPECT_FALSE(std::filesystem::exists(file)) << "reading writes nothing";
        ASSERT_TRUE(defaults.setBoolean("flag", true).has_value());
    }
    // Everything the earlier file held went over with the change.
    UserDefaults moved(file);
    EXPECT_EQ(moved.string("installID"), "OLD-ID");
    EXPECT_TRUE(moved.boolean("firstLaunchSent"));
    EXPECT_TRUE(moved.boolean("flag"));
    // Once the new file exists the earlier one is not read.
    testing::overwriteFile(earlier, R"({"installID":"OTHER"})");
    EXPECT_EQ(UserDefaults(file, earlier).string("installID"), "OLD-ID");
}

TEST(BundleInfoFile, ReadsTheInfoPlistOrFallsBackToTheBuild) {
    testing::TempRoot root;
    const auto bundle = root.path() / "Mirelane.app";

    const BundleInfo none = BundleInfo::read(bundle);
    EXPECT_EQ(none.shortVersion, build::kVersion);
    EXPECT_EQ(none.version, build::kBuildNumber);
    EXPECT_EQ(none.identifier, "local.mirelane.mac");
    EXPECT_EQ(none.name, "Mirelane");

    std::filesystem::create_directories(bundle / "Contents");
    testing::overwriteFile(bundle / "Contents" / "Info.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>CFBundleShortVersionString</key><string>2.4.1</string>
<key>CFBundleVersion</key><integer>318</integer>
<key>CFBundleIdentifier</key><string>local.mirelane.mac</string>
</dict></plist>
)");
    const BundleInfo read = BundleInfo::read(bundle);
    EXPECT_EQ(read.shortVersion, "2.4.1");
    EXPECT_FALSE(read.version.has_value());  // not a text
    EXPECT_EQ(read.identifier, "local.mirelane.mac");
    EXPECT_FALSE(read.name.has_value());

    testing::overwriteFile(bundle / "Contents" / "Info.plist", "not a plist");
    const BundleInfo broken = BundleInfo::read(bundle);
    EXPECT_FALSE(broken.shortVersion.has_value());
    EXPECT_FALSE(broken.identifier.has_value());
}

}  // namespace
}  // namespace mirelane
