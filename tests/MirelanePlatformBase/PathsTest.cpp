#include <gtest/gtest.h>

#include <unistd.h>

#include "MirelanePlatform/base/Paths.h"
#include "support/TempRoot.h"

using namespace mirelane;

TEST(Paths, EverySystemPathLiesUnderTheRoot) {
    mirelane::testing::TempRoot root;
    const auto r = root.path().string();
    struct Case {
        std::filesystem::path got;
        std::string rel;
    };
    const Case cases[] = {
        {Paths::appSupport(), "/Library/Application Support/Mirelane"},
        {Paths::systemLogs(), "/Library/Logs/Mirelane"},
        {Paths::daemonSocket(), "/var/run/mirelane/mirelaned.sock"},
        {Paths::dbDir(), "/var/db/mirelane"},
        {Paths::eventsFile(), "/Library/Application Support/Mirelane/events.jsonl"},
        {Paths::applications(), "/Applications"},
        {Paths::codeSignerTable(), "/etc/mirelane/code-signers.json"},
        {Paths::homeOf(0), "/var/root"},
        {Paths::userLogs(0), "/var/root/Library/Logs/Mirelane"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got.string(), r + c.rel);
    EXPECT_TRUE(Paths::isSandboxed());
    auto home = Paths::homeOf(::getuid()).string();
    EXPECT_EQ(home.rfind(r, 0), 0u) << home;
}

TEST(Paths, RootFallsBackToEnvironmentThenSlash) {
    ::setenv("MIRELANE_ROOT", "/tmp/some-root", 1);
    EXPECT_EQ(Paths::root(), "/tmp/some-root");
    EXPECT_EQ(Paths::under("/var/run/mirelane").string(), "/tmp/some-root/var/run/mirelane");
    ::unsetenv("MIRELANE_ROOT");
    EXPECT_EQ(Paths::root(), "/");
    EXPECT_EQ(Paths::appSupport().string(), "/Library/Application Support/Mirelane");
    EXPECT_FALSE(Paths::isSandboxed());
}
