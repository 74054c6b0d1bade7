// The simulated filter configuration: saved for every process under the
// root, scripted in memory and from its file, its calls logged and its
// changes announced.

#include <gtest/gtest.h>

#include <future>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/sim/SimControl.h"
#include "MirelanePlatform/sim/SimFilterConfigStore.h"
#include "MirelanePlatform/sim/SimNotifyCenter.h"
#include "support/TempRoot.h"

namespace mirelane::testing {
namespace {

using namespace std::chrono_literals;

std::expected<FilterConfig, PlatformError> load(FilterConfigStore& store) {
    std::promise<std::expected<FilterConfig, PlatformError>> p;
    store.load([&](auto result) { p.set_value(std::move(result)); });
    return p.get_future().get();
}
std::optional<PlatformError> save(FilterConfigStore& store, const FilterConfig& config) {
    std::promise<std::optional<PlatformError>> p;
    store.save(config, [&](auto error) { p.set_value(std::move(error)); });
    return p.get_future().get();
}
std::optional<PlatformError> remove(FilterConfigStore& store) {
    std::promise<std::optional<PlatformError>> p;
    store.remove([&](auto error) { p.set_value(std::move(error)); });
    return p.get_future().get();
}

TEST(SimFilterConfigStore, SavedLoadedRemovedAndAnnouncedAcrossInstances) {
    TempRoot root;
    SimNotifyCenter notices;
    SimFilterConfigStore store(&notices);
    EXPECT_EQ(load(store), FilterConfig{}) << "nothing saved loads as a disabled configuration";
    const FilterConfig config{true, FilterProviderConfiguration{true, false}, "Mirelane"};
    EXPECT_EQ(save(store, config), std::nullopt);
    EXPECT_EQ(SimFilterConfigStore().stored(), config) << "another process sees it";
    EXPECT_EQ(load(store), config);
    EXPECT_EQ(notices.postCount(FilterConfigStore::kChangedNotification), 1u);

    EXPECT_EQ(remove(store), std::nullopt);
    EXPECT_EQ(store.stored(), std::nullopt);
    EXPECT_EQ(notices.postCount(FilterConfigStore::kChangedNotification), 2u);
    const auto invalid = remove(store);
    ASSERT_TRUE(invalid);
    EXPECT_EQ(*invalid, (PlatformError{kFilterErrorDomain, 1, "The configuration is invalid."}));
    EXPECT_EQ(notices.postCount(FilterConfigStore::kChangedNotification), 2u);

    const auto log = fileContents(simcontrol::logPath(SimFilterConfigStore::kFacility));
    EXPECT_NE(log.find("save enabled=true provider=sockets:on,packets:off description=\"Mirelane\" -> allowed"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("remove -> error NEFilterErrorDomain code=1"), std::string::npos);
}

TEST(SimFilterConfigStore, ScriptFileOverridesTheInMemoryAnswers) {
    TempRoot root;
    SimNotifyCenter notices;
    SimFilterConfigStore store(&notices);
    std::filesystem::create_directories(simcontrol::folder());
    overwriteFile(simcontrol::scriptPath("filterconfig"),
                  R"({"save":"deny","denyCode":5,"denyText":"The user said no","delayMs":50,)"
                  R"("removeError":{"code":4,"text":"cannot be removed"}})");
    const FilterConfig config{true, FilterProviderConfiguration{true, false}, "M"};
    const auto started = std::chrono::steady_clock::now();
    const auto denied = save(store, config);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
    ASSERT_TRUE(denied);
    EXPECT_EQ(*denied, (PlatformError{kFilterErrorDomain, 5, "The user said no"}));
    EXPECT_EQ(store.stored(), config) << "a refused save stays in the preferences";
    EXPECT_EQ(notices.postCount(FilterConfigStore::kChangedNotification), 0u);
    EXPECT_EQ(remove(store), (PlatformError{kFilterErrorDomain, 4, "cannot be removed"}));

    overwriteFile(simcontrol::scriptPath("filterconfig"), R"({"loadError":{"code":6}})");
    const auto failed = load(store);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, 6);

    // In memory: a denial with the default code, when the file says nothing.
    std::filesystem::remove(simcontrol::scriptPath("filterconfig"));
    SimFilterConfigStore::Script script;
    script.denySave = true;
    store.setScript(script);
    EXPECT_EQ(save(store, config)->code, filtercode::configurationPermissionDenied);
}

}  // namespace
}  // namespace mirelane::testing
