#include "MirelanePlatform/sim/MacFrontApp.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

#include "MirelanePlatform/base/ProcessRunner.h"
#include "support/TempRoot.h"

using namespace mirelane;
using namespace std::chrono_literals;

TEST(MacFrontApp, FrontOutputGivesTheSessionSerial) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"ASN:0x0-0x1d01d:\n", "ASN:0x0-0x1d01d:"},
        {"  ASN:0x0-0x2\r\n\n", "ASN:0x0-0x2"},
        {"", std::nullopt},
        {" \n", std::nullopt},
        {"(no front application)\n", std::nullopt},
    };
    for (const auto& [output, expected] : cases) EXPECT_EQ(macfrontapp::parseFrontOutput(output), expected) << output;
}

TEST(MacFrontApp, InfoOutputGivesTheBundleIdentifier) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"\"CFBundleIdentifier\"=\"com.apple.Safari\"\n", "com.apple.Safari"},
        {"\"CFBundleIdentifier\" = com.apple.Safari \n", "com.apple.Safari"},
        {"\"CFBundleIdentifier\"=\"\"\"\n", "\""},  // a single quote character stays
        {"\"CFBundleIdentifier\"=\"\"", std::nullopt},  // an empty quoted value
        {"\"CFBundleIdentifier\"=", std::nullopt},
        {"no equals sign here", std::nullopt},
        {"a=b=c", "b=c"},
        {"", std::nullopt},
    };
    for (const auto& [output, expected] : cases) EXPECT_EQ(macfrontapp::parseInfoOutput(output), expected) << output;
}

namespace {
std::filesystem::path script(const std::filesystem::path& dir, const std::string& body) {
    const auto path = dir / "lsappinfo";
    mirelane::testing::overwriteFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
}
}  // namespace

TEST(MacFrontApp, TheToolIsAskedTwiceAndItsFailuresGiveNothing) {
    mirelane::testing::TempDir dir;
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"front then info",
         "case \"$1\" in front) echo 'ASN:0x0-0x42:';; info) [ \"$4\" = 'ASN:0x0-0x42:' ] && "
         "echo '\"CFBundleIdentifier\"=\"com.example.Game\"';; esac\n",
         "com.example.Game"},
        {"no front application", "echo '(no front application)'\n", std::nullopt},
        {"a non-zero exit", "echo 'ASN:0x1'; exit 3\n", std::nullopt},
        {"output that is not UTF-8", "printf 'ASN:\\377\\n'\n", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto tool = script(dir.path(), c.body);
        EXPECT_EQ(macfrontapp::frontApplicationBundleId(ProcessRunner::shared(), tool), c.expected) << c.name;
    }
    EXPECT_EQ(macfrontapp::frontApplicationBundleId(ProcessRunner::shared(), dir.path() / "missing"), std::nullopt);
}

TEST(MacFrontApp, AToolThatFloodsStandardErrorAndNeverEndsGivesNothingAtItsLimit) {
    mirelane::testing::TempDir dir;
    const auto tool = script(dir.path(), "head -c 1048576 /dev/zero >&2\nexec sleep 600\n");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(macfrontapp::frontApplicationBundleId(ProcessRunner::shared(), tool, 400ms), std::nullopt);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 3s) << "the caller is not held past the limit";
}
